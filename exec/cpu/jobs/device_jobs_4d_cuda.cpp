// Launches of the matrix-scheme jobs that only the GPU queue runs.

#include <bit>

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/device_jobs_4d.hpp"
#include "velmora/exec/gpu/layout_rotation.cuh"
#include "velmora/exec/gpu/matrix_ntt.cuh"
#include "velmora/exec/gpu/matrix_product.cuh"
#include "velmora/exec/gpu/rader_ntt.cuh"

namespace tamrel::fhe {

namespace {

// Entry 0 of the returned table is row `first`, so row offsets are settled here and the kernels
// count their rows from 0. Per-prime tables such as q get no such shift and must already start at
// the call's first prime.
Word* const* rows(PolyInterface* p, int first) { return p->device_row_pointers(first); }

// Gives floor(log2(D - 1)), the log of the cyclic length D - 1 that Rader's algorithm works on for
// a prime D. For D = 257, bit_width(256) is 9 and the result 8. It is exact only when D - 1 is a
// power of two, and D must be at least 2, since D = 1 would give -1.
int log_depth_count(const RowShape4D& s) { return std::bit_width(static_cast<unsigned>(s.depth_size - 1)) - 1; }

}  // namespace

void MontMatMulJob::run_cuda(int threads, int, CudaStream* stream) {
    // Blocks of (W/2) x H: rows of X and of Y are H words apart, a block pair fills half a slice.
    const int w = shape.log_width - 1, h = shape.log_height;
    // With log W = 5 and log H = 4, w and h are both 4, a block is 16 x 16 and half a slice is 256
    // words. W must be at least 2, or the shift by w would be negative.
    gpu::launch_mont_matmul_kernel(rows(in[0], 0), rows(in[1], 0), rows(out, 0), q, twice_q, k, limbs, w, 1 << w, h,
                                   1 << h, w + h, 1 << (w + h), shape.row_length(), threads, stream->impl());
}

// Row length and H describe a; b needs only one word per run. With H = 16, word 35 of a is
// multiplied by word 2 of b.
void MontMultTiledByHeightJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_mult_tiled_by_height_kernel(rows(in[0], offset_a), rows(in[1], offset_b), rows(out, 0), q, k,
                                                 limbs, shape.row_length(), shape.log_height, threads, stream->impl());
}

// The row length counts the words written, not those read: with H = 16, output words 32 to 47 all
// take input word 2.
void CopyTiledByHeightJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_copy_tiled_by_height_kernel(rows(in[0], offset_in), rows(out, offset_out), limbs, shape.row_length(),
                                            shape.log_height, threads, stream->impl());
}

// The block size is half a slice, hence wh - 1. With log W = 5 and log H = 4 the masks are 15 and
// 255: word 300 lies in half slice 1 at position 44, which is row 2, column 12.
void TransposeMatrixJob::run_cuda(int threads, int, CudaStream* stream) {
    const int h = shape.log_height, wh = shape.log_width + shape.log_height;
    gpu::launch_transpose_matrix_kernel(rows(in[0], 0), rows(out, 0), limbs, shape.row_length(), h, (1 << h) - 1,
                                        wh - 1, (1 << (wh - 1)) - 1, threads, stream->impl());
}

// Rows move across the whole slice here, so the second shift and mask use wh, not the half slice
// of the transpose. With log W = 5 and log H = 4, word 300 is in slice 0, width row 18, column 12.
void WidthRotatePolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    const int h = shape.log_height, wh = shape.log_width + shape.log_height;
    gpu::launch_width_rotate_polynomial_kernel(rows(in[0], 0), rows(out, 0), index, sign, limbs, shape.row_length(), h,
                                               (1 << h) - 1, wh, (1 << wh) - 1, threads, stream->impl());
}

void HeightRotatePolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    const int h = shape.log_height, wh = shape.log_width + shape.log_height;
    gpu::launch_height_rotate_polynomial_kernel(rows(in[0], 0), rows(out, 0), offset, sign, limbs, shape.row_length(),
                                                h, 1 << h, (1 << h) - 1, wh, (1 << wh) - 1, threads, stream->impl());
}

// Slices move whole, so W and H matter only through their product: the slice of word p is p >> wh
// and its place inside is p & (2^wh - 1).
void DepthRotatePolynomialJob::run_cuda(int threads, int, CudaStream* stream) {
    const int wh = shape.log_width + shape.log_height;
    gpu::launch_depth_rotate_polynomial_kernel(rows(in[0], 0), rows(out, 0), index, limbs, shape.row_length(), wh,
                                               (1 << wh) - 1, threads, stream->impl());
}

// W and H are not passed, so log_length and log_stride must describe the slice between them. For
// log W = 5 and log H = 4, the full transform (5, 4) and the butterfly (1, 8) both add up to 9.
void WidthNTTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_width_ntt_cuda_kernel(rows(in[0], offset_in), rows(out, offset_out), twiddles, twice_q, q, k, limbs,
                                      log_length, log_stride, shape.depth_size, threads, grid_multiplier,
                                      stream->impl());
}

void WidthINTTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_width_intt_cuda_kernel(rows(in[0], offset_in), rows(out, offset_out), twiddles, twice_q, q, k, limbs,
                                       log_length, log_stride, shape.depth_size, threads, grid_multiplier,
                                       stream->impl());
}

void HeightNTTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_height_ntt_cuda_kernel(rows(in[0], 0), rows(out, 0), twiddles, first_twist, second_twist, twice_q, q,
                                       k, limbs, shape.log_width, shape.log_height, shape.depth_size, threads,
                                       grid_multiplier, stream->impl());
}

// Both twist tables go in the same argument positions as in the forward launch; the reversed order
// of steps lies in the kernel, so callers must not swap them.
void HeightINTTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_height_intt_cuda_kernel(rows(in[0], 0), rows(out, 0), twiddles, first_twist, second_twist, twice_q, q,
                                        k, limbs, shape.log_width, shape.log_height, shape.depth_size, threads,
                                        grid_multiplier, stream->impl());
}

// The scratch polynomial is also listed among the job's inputs, yet it is written, so it must hold
// nothing that is still needed. The kernel gets both D and the log of the convolution length D -
// 1.
void DepthNTTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_depth_ntt(rows(in[0], 0), rows(out, 0), rows(work, 0), forward_twiddles, inverse_twiddles, scale,
                          factors, index, permutation, twice_q, q, k, limbs, shape.log_width, shape.log_height,
                          log_depth_count(shape), shape.depth_size, threads, grid_multiplier, stream->impl());
}

void DepthINTTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_depth_intt(rows(in[0], 0), rows(out, 0), rows(work, 0), forward_twiddles, inverse_twiddles, scale,
                           factors, index, permutation, twice_q, q, k, limbs, shape.log_width, shape.log_height,
                           log_depth_count(shape), shape.depth_size, threads, grid_multiplier, stream->impl());
}

}  // namespace tamrel::fhe
