// GPU side of the copies, fills and layout jobs.

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/layout_jobs.hpp"
#include "velmora/exec/gpu/copy_rows.hpp"
#include "velmora/exec/gpu/polynomial_utility.cuh"

namespace tamrel::fhe {

// The offsets go into device_row_pointers, so the kernel itself counts rows from 0. The grid size
// multiplier is ignored, as in the other launches below.
void CopyJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_copy_polynomial_kernel(in[0]->device_row_pointers(offset_in), out->device_row_pointers(offset_out),
                                       limbs, n, threads, stream->impl());
}

void ZeroFillJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_zero_fill_kernel(out->device_row_pointers(first_row), limbs, n, threads, stream->impl());
}

// The source is a plain host array, so this is a host-to-device copy with no kernel launch, and
// the thread count goes unused.
void CopyToPolynomialJob::run_cuda(int, int, CudaStream* stream) {
    copy_rows_host_to_device(in[0], out->device_row_pointers(0), limbs, n, stream->impl());
}

// The whole scalars array is passed, indexed by limb, where the CPU form gives each add task its
// one value.
void AddScalarJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_add_scalar_kernel(in[0]->device_row_pointers(0), out->device_row_pointers(0), scalars, limbs, n,
                                  threads, stream->impl());
}

// Whole rows and whole tables are passed, with none of the slice offsets that make_tasks adds.
void RotatePolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_rotate_polynomial_kernel(in[0]->device_row_pointers(0), out->device_row_pointers(0), index, sign,
                                         limbs, n, threads, stream->impl());
}

void PermutePolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_permute_polynomial_kernel(in[0]->device_row_pointers(0), out->device_row_pointers(0), index, limbs,
                                          n, threads, stream->impl());
}

// Here n counts output words: n = 1024 and stride = 4 read input words up to 4092.
void CompressPolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_compress_polynomial_kernel(in[0]->device_row_pointers(0), out->device_row_pointers(0), limbs, n,
                                           stride, threads, stream->impl());
}

// Here n counts input words, so an output row needs room for n·factor words: 4096 for n = 1024 and
// factor = 4.
void DecompressPolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_decompress_polynomial_kernel(in[0]->device_row_pointers(0), out->device_row_pointers(0), limbs, n,
                                             factor, threads, stream->impl());
}

}  // namespace tamrel::fhe
