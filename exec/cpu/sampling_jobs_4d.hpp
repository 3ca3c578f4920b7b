#pragma once

#include <cstdint>

#include "core/polynomial_4d.hpp"
#include "exec/cpu/sampling_jobs.hpp"

namespace tamrel::fhe {

// The matrix-scheme twins of the sampling jobs: the same cut by random stream (see sampling_jobs.hpp), over
// n words of one row of a matrix-scheme polynomial (a full row, or one height row for the short form).

/// Uniform values into the first n words of row `row_out`.
class UniformDistribution4DJob final : public TypeConversionJob<Word, Polynomial4D> {
public:
    UniformDistribution4DJob(Word* states, Polynomial4D* written, Word range, std::int32_t offset, int n, int row_out,
                             int stream_count)
        : TypeConversionJob({states}, written), range(range), offset(offset), n(n), row_out(row_out),
          stream_count(stream_count) {}
    /// From the context's host states and stream count, over the first n words of the row.
    UniformDistribution4DJob(const RandomContext& context, Polynomial4D* written, Word range, std::int32_t offset,
                             int row_out, int n);
    /// The same over the whole row (n = the polynomial's coefficient count).
    UniformDistribution4DJob(const RandomContext& context, Polynomial4D* written, Word range, std::int32_t offset,
                             int row_out);
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    bool has_cpu_form() const override { return true; }

    Word range;
    std::int32_t offset;
    int n;
    int row_out;
    int stream_count;
};

/// Discrete Gaussian values into the first n words of row 0.
class DiscreteGaussian4DJob final : public TypeConversionJob<Word, Polynomial4D> {
public:
    DiscreteGaussian4DJob(Word* states, Polynomial4D* written, const Word* table, int support, int levels, int n,
                          int stream_count)
        : TypeConversionJob({states}, written), table(table), support(support), levels(levels), n(n),
          stream_count(stream_count) {}
    /// From the context's host states and Gaussian table, over the first n words of row 0.
    DiscreteGaussian4DJob(const RandomContext& context, Polynomial4D* written, int n);
    /// The same over the whole row (n = the polynomial's coefficient count).
    DiscreteGaussian4DJob(const RandomContext& context, Polynomial4D* written);
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    bool has_cpu_form() const override { return true; }

    const Word* table;
    int support;
    int levels;
    int n;
    int stream_count;
};

}  // namespace tamrel::fhe
