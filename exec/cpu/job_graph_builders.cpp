/*
 * Instantiates the shared and the CKKS job builders for JobGraph.
 */
#include "exec/cpu/job_graph.hpp"

#include "exec/cpu/job_builders_impl.hpp"

namespace tamrel::fhe {

template class JobBuilders<JobGraph>;
template class CkksJobBuilders<JobGraph>;

}  // namespace tamrel::fhe
