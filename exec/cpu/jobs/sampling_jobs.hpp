#pragma once

#include <cstdint>

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/jobs/integer_tasks.hpp"
#include "velmora/exec/cpu/jobs/job.hpp"

namespace tamrel::fhe {

class RandomContext;

// Sampling jobs ignore the chunk and cut by random stream: task j draws from the state of stream j (16
// words after stream j − 1 in the state array, the job's only input) and fills the groups of four words
// that begin at 4j, 4j + 4S, 4j + 8S, ... of the output row. Each task advances its stream's state to the end
// of the whole n-word draw (ceil(n / 4) blocks, so the words do not depend on S), and the job graph keeps the
// draws of one stream on one worker in submission order.

/// Draws `count` values offset + floor(range·X / 2^128) of stream `stream`'s state, its share of a
/// `draw_count`-word draw (the state advanced in place to the draw's end).
class UniformDistributionTask final : public WordTask {
public:
    UniformDistributionTask(Word* state, Word* out, Word range, std::int32_t offset, int count, int stream_count,
                            int draw_count)
        : WordTask({state}, out), range(range), offset(offset), count(count), stream_count(stream_count),
          draw_count(draw_count) {}
    bool run() override;
    Word range;
    std::int32_t offset;
    int count;
    int stream_count;
    int draw_count;
};

/// Draws `count` discrete Gaussian values with the given threshold tree.
class DiscreteGaussianTask final : public WordTask {
public:
    DiscreteGaussianTask(Word* state, Word* out, const Word* table, int support, int levels, int count,
                         int stream_count, int draw_count)
        : WordTask({state}, out), table(table), support(support), levels(levels), count(count),
          stream_count(stream_count), draw_count(draw_count) {}
    bool run() override;
    const Word* table;
    int support;
    int levels;
    int count;
    int stream_count;
    int draw_count;
};

/// Uniform values into n words of row `row_out` of a residue polynomial: `Out` is a CKKS polynomial or a
/// matrix-scheme one (sampling_jobs_4d.hpp), cut and launched alike.
template <class Out>
class BasicUniformDistributionJob : public TypeConversionJob<Word, Out> {
public:
    BasicUniformDistributionJob(Word* states, Out* written, Word range, std::int32_t offset, int n, int row_out,
                                int stream_count)
        : TypeConversionJob<Word, Out>({states}, written), range(range), offset(offset), n(n), row_out(row_out),
          stream_count(stream_count) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    bool has_cpu_form() const override { return true; }
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }

    Word range;
    std::int32_t offset;
    int n;
    int row_out;
    int stream_count;
};

/// Discrete Gaussian values into n words of row 0, as `BasicUniformDistributionJob`.
template <class Out>
class BasicDiscreteGaussianJob : public TypeConversionJob<Word, Out> {
public:
    BasicDiscreteGaussianJob(Word* states, Out* written, const Word* table, int support, int levels, int n,
                             int stream_count)
        : TypeConversionJob<Word, Out>({states}, written), table(table), support(support), levels(levels), n(n),
          stream_count(stream_count) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    bool has_cpu_form() const override { return true; }
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }

    const Word* table;
    int support;
    int levels;
    int n;
    int stream_count;
};

/// Uniform values into row `row_out` of a residue polynomial.
class UniformDistributionJob final : public BasicUniformDistributionJob<PolyInterface> {
public:
    using BasicUniformDistributionJob::BasicUniformDistributionJob;
    /// From the context's stream states (their device copy when `device`): n = its coefficient count, S = its
    /// stream count.
    UniformDistributionJob(const RandomContext& context, PolyInterface* written, Word range, std::int32_t offset,
                           int row_out, bool device = false);
};

/// Discrete Gaussian values into row 0 of a polynomial.
class DiscreteGaussianJob final : public BasicDiscreteGaussianJob<Polynomial> {
public:
    using BasicDiscreteGaussianJob::BasicDiscreteGaussianJob;
    /// From the context's stream states and Gaussian table (their device copies when `device`): n = its
    /// coefficient count, S = its stream count.
    DiscreteGaussianJob(const RandomContext& context, Polynomial* written, bool device = false);
};

/// Words drawn by stream j of S for n words: n, less one round of 4S when the last round stops before
/// the stream's group (r = n mod 4S not 0 and 4j >= r).
int stream_share(int n, int stream, int stream_count);

}  // namespace tamrel::fhe
