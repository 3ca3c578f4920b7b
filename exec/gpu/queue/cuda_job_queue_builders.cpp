/*
 * Instantiates both builder templates for CudaJobQueue, matching the header's extern declarations.
 */
#include "velmora/exec/gpu/queue/cuda_job_queue.hpp"

#include "velmora/exec/cpu/jobs/job_builders_impl.hpp"

namespace tamrel::fhe {

template class JobBuilders<CudaJobQueue>;
template class CkksJobBuilders<CudaJobQueue>;

}  // namespace tamrel::fhe
