/*
 * Hands the job's input row, host result pointer and stream to the GPU kernel launcher; the grid
 * multiplier goes unused.
 */
#include "core/cuda_stream.hpp"
#include "exec/cpu/device_jobs.hpp"
#include "exec/gpu/polynomial_utility.cuh"

namespace tamrel::fhe {

void MaxAbsoluteJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_max_absolute_kernel(in[0]->row(0), out, n, threads, stream->impl());
}

}  // namespace tamrel::fhe
