/*
 * Cuts a random draw of n words into one CPU task for each random stream, for uniform and for
 * discrete Gaussian values. Both jobs use the same cutting helper and differ just in the task it
 * builds; the task then hands its slice to the sampling kernel. The constructors that take a
 * context gather the stream states, the table and the counts from it. The states are changed in
 * place by the tasks, so the values of a later draw depend on the draws run before it.
 */
#include "velmora/exec/cpu/jobs/sampling_jobs.hpp"

#include "velmora/core/polynomial_4d.hpp"
#include "velmora/exec/cpu/random/chacha20.hpp"
#include "velmora/exec/cpu/random/random_context.hpp"

namespace tamrel::fhe {

// The state array is read and written by its tasks; it reaches them through the input list.
bool UniformDistributionTask::run() {
    // count is this stream's share of the row, while draw_count is the length of the whole draw
    // and decides how far the state moves on. Passing the share for both would let the streams
    // drift apart.
    cpu_rand_int(const_cast<Word*>(in[0]), out, range, offset, count, stream_count, draw_count);
    return true;
}

bool DiscreteGaussianTask::run() {
    cpu_discrete_gaussian(const_cast<Word*>(in[0]), out, table, support, levels, count, stream_count,
                          draw_count);
    return true;
}

// The result is a span along the row measured from the stream's first group, not a tally of words,
// since a task steps 4S words between its groups. It is negative for a stream with no group at
// all: n = 6 and S = 4 give -10 for streams 2 and 3. stream_count must not be 0, as it forms the
// divisor.
int stream_share(int n, int stream, int stream_count) {
    const int round = 4 * stream_count;
    const int rest = n % round;
    // With n = 20 and S = 4, a round is 16 words and rest is 4. Stream 0 keeps 20 and writes the
    // groups at 0 and 16; streams 1 to 3 get 4 and write one group each.
    return (rest != 0 && 4 * stream >= rest) ? n - round : n;
}

UniformDistributionJob::UniformDistributionJob(const RandomContext& context, PolyInterface* written, Word range,
                                               std::int32_t offset, int row_out, bool device)
    : BasicUniformDistributionJob(context.sampling_states(device), written, range, offset, context.coeff_count(),
                                  row_out, context.stream_count()) {}

// Only the table pointer depends on device; support and levels are plain numbers and come from the
// host table in both cases.
DiscreteGaussianJob::DiscreteGaussianJob(const RandomContext& context, Polynomial* written, bool device)
    : BasicDiscreteGaussianJob(context.sampling_states(device), written, context.sampling_gaussian_table(device),
                               context.gaussian_table().support, context.gaussian_table().levels,
                               context.coeff_count(), context.stream_count()) {}

namespace {

// The cut by random stream: task j gets stream j's state and the groups of four words from 4j of `row`.
template <class Make>
std::vector<std::unique_ptr<Task>> cut_by_stream(Word* states, Word* row, int n, int stream_count, Make make) {
    std::vector<std::unique_ptr<Task>> tasks;
    for (int j = 0; j < stream_count; ++j) {
        // For j = 2 the state begins at word 32 and the output at word 8.
        tasks.push_back(make(states + 16 * j, row + 4 * j, stream_share(n, j, stream_count)));
    }
    return tasks;
}

}  // namespace

template <class Out>
std::vector<std::unique_ptr<Task>> BasicUniformDistributionJob<Out>::make_tasks(int) const {
    // The this-> is needed because in and out belong to a base class that depends on Out, so an
    // unqualified name would not be found there.
    return cut_by_stream(this->in[0], this->out->row(row_out), n, stream_count, [&](Word* state, Word* at, int count) {
        return std::make_unique<UniformDistributionTask>(state, at, range, offset, count, stream_count, n);
    });
}

template <class Out>
std::vector<std::unique_ptr<Task>> BasicDiscreteGaussianJob<Out>::make_tasks(int) const {
    return cut_by_stream(this->in[0], this->out->row(0), n, stream_count, [&](Word* state, Word* at, int count) {
        return std::make_unique<DiscreteGaussianTask>(state, at, table, support, levels, count, stream_count, n);
    });
}

// The template bodies are defined in this source file, so an output type used elsewhere has to be
// listed here or linking fails.
template std::vector<std::unique_ptr<Task>> BasicUniformDistributionJob<PolyInterface>::make_tasks(int) const;
template std::vector<std::unique_ptr<Task>> BasicUniformDistributionJob<Polynomial4D>::make_tasks(int) const;
template std::vector<std::unique_ptr<Task>> BasicDiscreteGaussianJob<Polynomial>::make_tasks(int) const;
template std::vector<std::unique_ptr<Task>> BasicDiscreteGaussianJob<Polynomial4D>::make_tasks(int) const;

}  // namespace tamrel::fhe
