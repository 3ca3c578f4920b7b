#include "exec/gpu/queue/cuda_job_queue.hpp"

#include "exec/cpu/job_builders_impl.hpp"

namespace tamrel::fhe {

template class JobBuilders<CudaJobQueue>;
template class CkksJobBuilders<CudaJobQueue>;

}  // namespace tamrel::fhe
