/*
 * Wraps an inner job graph for 4D rows and feeds it sampling jobs. The constructor derives the
 * graph's chunk from the row length and hands the same graph to the short-row builders. Both
 * samplers check the stream count on the calling thread, then submit one job to the sampling
 * stage.
 */
#include "exec/cpu/job_graph_4d.hpp"

#include <bit>
#include <stdexcept>

#include "exec/cpu/job_builders_impl.hpp"
#include "exec/cpu/sampling_jobs_4d.hpp"

namespace tamrel::fhe {

template class JobBuilders<JobGraph4D>;
template class JobBuilders<ShortRowBuilders4D>;

namespace {

// log_dimension must be at least 1, since the second shift would otherwise have a negative count.
int row_length(int log_dimension, int log_depth_count) {
    return (1 << log_dimension) * (1 << (log_dimension - 1)) * ((1 << log_depth_count) + 1);
}

// The inner graph's length is the power of two at or above a row: its chunk then covers a whole row.
int log_chunk(int log_dimension, int log_depth_count) {
    // Subtracting 1 keeps an exact power of two as it is: log_dimension 3 with log_depth_count 0
    // gives length 64 and result 6, while log_depth_count 1 gives 96 and 7.
    return std::bit_width(static_cast<unsigned>(row_length(log_dimension, log_depth_count) - 1));
}

void check_streams(const RandomContext& context, int workers) {
    if (context.stream_count() % workers != 0) {
        throw std::invalid_argument("The random stream count must be a multiple of the worker count.");
    }
}

}  // namespace

JobGraph4D::JobGraph4D(int thread_count, int log_dimension, int log_depth_count)
    : graph_(thread_count, log_chunk(log_dimension, log_depth_count), 1),
      row_length_(row_length(log_dimension, log_depth_count)),
      short_rows_(graph_, (1 << log_dimension) * ((1 << log_depth_count) + 1)) {}

void JobGraph4D::uniform_distribution(const RandomContext& context, Polynomial4D* out, Word range, std::int32_t offset,
                                      int row_out, int n) {
    check_streams(context, graph_.thread_count());
    graph_.submit(std::make_unique<UniformDistribution4DJob>(context, out, range, offset, row_out, n),
                  stage_type::sampling);
}

void JobGraph4D::discrete_gaussian(const RandomContext& context, Polynomial4D* out, int n) {
    check_streams(context, graph_.thread_count());
    graph_.submit(std::make_unique<DiscreteGaussian4DJob>(context, out, n), stage_type::sampling);
}

}  // namespace tamrel::fhe
