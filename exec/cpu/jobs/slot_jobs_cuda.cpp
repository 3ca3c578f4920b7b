// GPU side of the FFT and of the double-domain steps around it; complex arrays go to the kernels as pairs of
// doubles.

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/fft_job.hpp"
#include "velmora/exec/cpu/jobs/slot_jobs.hpp"
#include "velmora/exec/gpu/fft.cuh"

namespace tamrel::fhe {
namespace {

// The cast copies nothing and relies on Complex being laid out as two adjacent doubles, so n
// complex values are read as 2n doubles.
const double* pairs(const Complex* p) { return reinterpret_cast<const double*>(p); }
double* pairs(Complex* p) { return reinterpret_cast<double*>(p); }

// Rounds up to the next power of two: 8 gives 3, 5 also gives 3, and 1 or less gives 0. n must
// stay at or below 2^30, or the shift overflows int.
int log2_of(int n) {
    int log_n = 0;
    while ((1 << log_n) < n) ++log_n;
    return log_n;
}

}  // namespace

// The one job here that forwards grid_multiplier; the others leave that parameter unnamed.
void FFTJob::run_cuda(int threads, int grid_multiplier, CudaStream* stream) {
    gpu::launch_fft_cuda_kernel(pairs(in[0]), pairs(out), pairs(root_table), length, log_length, threads,
                                grid_multiplier, stream->impl());
}

void PrePermuteJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_pre_permute_kernel(in[0]->row(0), out->row(0), index, n, size, false, threads, stream->impl());
}

void PrePermuteComplexJob::run_cuda(int threads, int, CudaStream* stream) {
    // Same kernel as the real job above; true tells it that the input doubles are complex pairs.
    gpu::launch_pre_permute_kernel(pairs(in[0]->row(0)), out->row(0), index, n, size, true, threads, stream->impl());
}

void ApplyTwisterJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_apply_twister_kernel(in[0], out, n, angle, threads, stream->impl());
}

void ApplySkewerJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_apply_skewer_kernel(in[0]->row(0), out->row(0), n, angle, threads, stream->impl());
}

void PermuteAfterIfftToDoubleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_permute_after_ifft_kernel(in[0], out, index, n, factor, false, threads, stream->impl());
}

void PermuteAfterIfftToComplexDoubleJob::run_cuda(int threads, int, CudaStream* stream) {
    // Here the flag follows the output type, not the input as in the pre-permute jobs.
    gpu::launch_permute_after_ifft_kernel(in[0], pairs(out), index, n, factor, true, threads, stream->impl());
}

void NormalizeJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_normalize_kernel(in[0], out, n, threads, stream->impl());
}

void BitReversalPermuteJob::run_cuda(int threads, int, CudaStream* stream) {
    // The exponent is exact only for n a power of two.
    gpu::launch_bit_reversal_permute_cuda_kernel(pairs(in[0]), pairs(out), n, log2_of(n), threads, stream->impl());
}

}  // namespace tamrel::fhe
