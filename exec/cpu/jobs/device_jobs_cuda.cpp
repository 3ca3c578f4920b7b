/*
 * Starts the device-only jobs on doubles and complex values, each method passing its job's fields
 * and the native stream to one kernel launcher. The grid size multiplier is ignored throughout.
 */
#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/device_jobs.hpp"
#include "velmora/exec/gpu/layout_rotation.cuh"
#include "velmora/exec/gpu/polynomial_utility.cuh"

namespace tamrel::fhe {

void MaxAbsoluteJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_max_absolute_kernel(in[0]->row(0), out, n, threads, stream->impl());
}

template <>
void ExtractDiagonalsJob<double>::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_extract_double_diagonals_kernel(in[0], out, giant, baby, giant * baby, threads, stream->impl());
}

// Complex elements are (real, imaginary) pairs of doubles in memory, as the kernel reads them.
template <>
void ExtractDiagonalsJob<Complex>::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_extract_complex_double_diagonals_kernel(reinterpret_cast<const double*>(in[0]),
                                                        reinterpret_cast<double*>(out), giant, baby, giant * baby,
                                                        threads, stream->impl());
}

// n counts the elements to fill, not the array's length: first = 5 and n = 3 set elements 5 to 7.
void FillDoubleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_fill_double_kernel(out + first, n, threads, stream->impl(), value);
}

// The offset is added before the cast because first counts complex elements; added afterwards it
// would move by single doubles and land half as far.
void FillComplexDoubleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_fill_complex_double_kernel(reinterpret_cast<double*>(out + first), n, threads, stream->impl(), real,
                                           imaginary);
}

}  // namespace tamrel::fhe
