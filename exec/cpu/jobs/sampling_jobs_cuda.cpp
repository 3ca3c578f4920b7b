// GPU side of the sampling jobs: the device copies of the stream states, one thread per stream.

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/sampling_jobs.hpp"
#include "velmora/exec/cpu/jobs/sampling_jobs_4d.hpp"
#include "velmora/exec/gpu/matrix_product.cuh"
#include "velmora/exec/gpu/sampling.cuh"

namespace tamrel::fhe {

template <class Out>
void BasicUniformDistributionJob<Out>::run_cuda(int, int, CudaStream* stream) {
    // The launch takes the full n and the stream count, with no cut by stream_share on this side.
    // in[0] has to be the device copy of the states, so the job must have been built for the
    // device.
    gpu::launch_rand_int_kernel(this->in[0], this->out->row(row_out), range, offset, n, stream_count, stream->impl());
}

template <class Out>
void BasicDiscreteGaussianJob<Out>::run_cuda(int, int, CudaStream* stream) {
    // table is read by the kernel too, so it must be a device pointer like the states.
    gpu::launch_discrete_gaussian_kernel(this->in[0], this->out->row(0), table, support, levels, n, stream_count,
                                         stream->impl());
}

// These are the same output types as the make_tasks instantiations in sampling_jobs.cpp; a new
// type needs an entry in both places.
template void BasicUniformDistributionJob<PolyInterface>::run_cuda(int, int, CudaStream*);
template void BasicUniformDistributionJob<Polynomial4D>::run_cuda(int, int, CudaStream*);
template void BasicDiscreteGaussianJob<Polynomial>::run_cuda(int, int, CudaStream*);
template void BasicDiscreteGaussianJob<Polynomial4D>::run_cuda(int, int, CudaStream*);

void UniformDistributionTiledByHeightJob::run_cuda(int threads, int, CudaStream* stream) {
    // At height 1 there is nothing to tile, so the draw goes straight to the output and work is
    // not touched.
    if (log_height == 0) {
        gpu::launch_rand_int_kernel(in[0], out->row(0), range, offset, count, stream_count, stream->impl());
        return;
    }
    // The draw and the copy go to the same CUDA stream, which runs them in order, so the copy
    // reads finished words. A draw of 1024 words with log_height = 3 is copied out to 8192.
    gpu::launch_rand_int_kernel(in[0], work->row(0), range, offset, count, stream_count, stream->impl());
    gpu::launch_copy_tiled_by_height_kernel(work->device_row_pointers(0), out->device_row_pointers(0), 1,
                                            count << log_height, log_height, threads, stream->impl());
}

}  // namespace tamrel::fhe
