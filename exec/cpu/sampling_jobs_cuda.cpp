// GPU side of the sampling jobs: the device copies of the stream states, one thread per stream.

#include "core/cuda_stream.hpp"
#include "exec/cpu/sampling_jobs.hpp"
#include "exec/gpu/sampling.cuh"

namespace tamrel::fhe {

void UniformDistributionJob::run_cuda(int, int, CudaStream* stream) {
    gpu::launch_rand_int_kernel(in[0], out->row(row_out), range, offset, n, stream_count, stream->impl());
}

void DiscreteGaussianJob::run_cuda(int, int, CudaStream* stream) {
    gpu::launch_discrete_gaussian_kernel(in[0], out->row(0), table, support, levels, n, stream_count, stream->impl());
}

}  // namespace tamrel::fhe
