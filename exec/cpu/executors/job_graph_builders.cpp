/*
 * Explicitly instantiates both job builder templates for JobGraph.
 */
#include "velmora/exec/cpu/executors/job_graph.hpp"

#include "velmora/exec/cpu/jobs/job_builders_impl.hpp"

namespace tamrel::fhe {

template class JobBuilders<JobGraph>;
template class CkksJobBuilders<JobGraph>;

}  // namespace tamrel::fhe
