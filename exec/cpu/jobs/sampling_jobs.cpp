#include "velmora/exec/cpu/jobs/sampling_jobs.hpp"

#include "velmora/exec/cpu/random/chacha20.hpp"
#include "velmora/exec/cpu/random/random_context.hpp"

namespace tamrel::fhe {

// The state array is read and written by its tasks; it reaches them through the input list.
bool UniformDistributionTask::run() {
    cpu_rand_int(const_cast<Word*>(in[0]), out, range, offset, count, stream_count, draw_count);
    return true;
}

bool DiscreteGaussianTask::run() {
    cpu_discrete_gaussian(const_cast<Word*>(in[0]), out, table, support, levels, count, stream_count,
                          draw_count);
    return true;
}

int stream_share(int n, int stream, int stream_count) {
    const int round = 4 * stream_count;
    const int rest = n % round;
    return (rest != 0 && 4 * stream >= rest) ? n - round : n;
}

UniformDistributionJob::UniformDistributionJob(const RandomContext& context, PolyInterface* written, Word range,
                                               std::int32_t offset, int row_out, bool device)
    : UniformDistributionJob(context.sampling_states(device), written, range, offset, context.coeff_count(), row_out,
                             context.stream_count()) {}

std::vector<std::unique_ptr<Task>> UniformDistributionJob::make_tasks(int) const {
    std::vector<std::unique_ptr<Task>> tasks;
    Word* row = out->row(row_out);
    for (int j = 0; j < stream_count; ++j) {
        tasks.push_back(std::make_unique<UniformDistributionTask>(in[0] + 16 * j, row + 4 * j, range, offset,
                                                                  stream_share(n, j, stream_count), stream_count, n));
    }
    return tasks;
}

DiscreteGaussianJob::DiscreteGaussianJob(const RandomContext& context, Polynomial* written, bool device)
    : DiscreteGaussianJob(context.sampling_states(device), written, context.sampling_gaussian_table(device),
                          context.gaussian_table().support, context.gaussian_table().levels, context.coeff_count(),
                          context.stream_count()) {}

std::vector<std::unique_ptr<Task>> DiscreteGaussianJob::make_tasks(int) const {
    std::vector<std::unique_ptr<Task>> tasks;
    Word* row = out->row(0);
    for (int j = 0; j < stream_count; ++j) {
        tasks.push_back(std::make_unique<DiscreteGaussianTask>(in[0] + 16 * j, row + 4 * j, table, support, levels,
                                                               stream_share(n, j, stream_count), stream_count, n));
    }
    return tasks;
}

}  // namespace tamrel::fhe
