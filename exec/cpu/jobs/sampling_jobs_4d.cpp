/*
 * Builds the sampling jobs that write matrix-scheme polynomials and checks that a draw fits its
 * row. The constructors with an explicit length pass it through the check while their arguments
 * are being evaluated, so a draw that is too long throws before the job exists; the shorter forms
 * draw a full row. The CPU cut is again one task per stream, with the same state and output
 * offsets as in the other sampling jobs. The tiled job has two buffers to check, since it may draw
 * into a work polynomial first.
 */
#include "velmora/exec/cpu/jobs/sampling_jobs_4d.hpp"

#include <stdexcept>
#include <string>

#include "velmora/exec/cpu/random/random_context.hpp"

namespace tamrel::fhe {

namespace {

// The draws write n words of one row: more would run past it.
int checked_count(const Polynomial4D* out, int n) {
    // A null out skips the check and n passes through unchanged. Returning n lets the check sit
    // inside an initialiser list.
    if (out != nullptr && n > out->coeff_count()) {
        throw std::invalid_argument("cannot draw " + std::to_string(n) + " words into a row of " +
                                    std::to_string(out->coeff_count()));
    }
    return n;
}

}  // namespace

UniformDistribution4DJob::UniformDistribution4DJob(const RandomContext& context, Polynomial4D* written, Word range,
                                                   std::int32_t offset, int row_out, int n, bool device)
    : UniformDistribution4DJob(context.sampling_states(device), written, range, offset, checked_count(written, n),
                               row_out, context.stream_count()) {}

// written is dereferenced to get the row length, so it must not be null here.
UniformDistribution4DJob::UniformDistribution4DJob(const RandomContext& context, Polynomial4D* written, Word range,
                                                   std::int32_t offset, int row_out)
    : UniformDistribution4DJob(context, written, range, offset, row_out, written->coeff_count()) {}

std::vector<std::unique_ptr<Task>> UniformDistribution4DJob::make_tasks(int) const {
    std::vector<std::unique_ptr<Task>> tasks;
    Word* row = out->row(row_out);
    for (int j = 0; j < stream_count; ++j) {
        // The task gets both its own share and the full n; the second is the length by which each
        // stream's state advances.
        tasks.push_back(std::make_unique<UniformDistributionTask>(in[0] + 16 * j, row + 4 * j, range, offset,
                                                                  stream_share(n, j, stream_count), stream_count, n));
    }
    return tasks;
}

DiscreteGaussian4DJob::DiscreteGaussian4DJob(const RandomContext& context, Polynomial4D* written, int n, bool device)
    : DiscreteGaussian4DJob(context.sampling_states(device), written, context.sampling_gaussian_table(device),
                            context.gaussian_table().support, context.gaussian_table().levels,
                            checked_count(written, n), context.stream_count()) {}

DiscreteGaussian4DJob::DiscreteGaussian4DJob(const RandomContext& context, Polynomial4D* written)
    : DiscreteGaussian4DJob(context, written, written->coeff_count()) {}

std::vector<std::unique_ptr<Task>> DiscreteGaussian4DJob::make_tasks(int) const {
    std::vector<std::unique_ptr<Task>> tasks;
    // Gaussian values go to row 0; this job has no row parameter.
    Word* row = out->row(0);
    for (int j = 0; j < stream_count; ++j) {
        tasks.push_back(std::make_unique<DiscreteGaussianTask>(in[0] + 16 * j, row + 4 * j, table, support, levels,
                                                               stream_share(n, j, stream_count), stream_count, n));
    }
    return tasks;
}

// Uses the device copy of the states unconditionally. The first check is made against the buffer
// that receives the draw: work when log_height is above 0, otherwise written itself. It reads the
// constructor's parameters, so it does not depend on the order in which the members are
// initialised.
UniformDistributionTiledByHeightJob::UniformDistributionTiledByHeightJob(const RandomContext& context,
                                                                         Polynomial4D* written, Polynomial4D* work,
                                                                         Word range, std::int32_t offset, int count,
                                                                         int log_height)
    : TypeConversionJob({context.sampling_states(true)}, written), work(work), range(range), offset(offset),
      count(checked_count(log_height > 0 ? work : written, count)), log_height(log_height),
      stream_count(context.stream_count()) {
    // The tiled result must fit as well. With count = 1024 and log_height = 3, work needs 1024
    // words a row and written needs 8192.
    checked_count(written, count << log_height);
}

}  // namespace tamrel::fhe
