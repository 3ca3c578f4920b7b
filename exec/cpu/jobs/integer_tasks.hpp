#pragma once

#include <cstdint>

#include "velmora/exec/cpu/jobs/task.hpp"

namespace tamrel::fhe {

// Tasks over residue rows outside the element-wise table (element_job.hpp): each holds one slice of its
// job's rows (pointers already advanced to the slice) with the constants of the slice's limb, and its run()
// makes one kernel call on `count` words.

using WordTask = TypedTask<Word>;

/// out[0] = in[0] + scalar (no reduction), the rest copied.
class AddScalarTask final : public WordTask {
public:
    AddScalarTask(const Word* src, Word* out, Word scalar, int count)
        : WordTask({src}, out), scalar(scalar), count(count) {}
    bool run() override;
    Word scalar;
    int count;
};

/// Copies `count` words.
class CopyTask final : public WordTask {
public:
    CopyTask(const Word* src, Word* out, int count) : WordTask({src}, out), count(count) {}
    bool run() override;
    int count;
};

/// Sets `count` words to zero; reads nothing.
class ZeroFillTask final : public WordTask {
public:
    ZeroFillTask(Word* out, int count) : WordTask({}, out), count(count) {}
    bool run() override;
    int count;
};

/// out[i·factor] = in[i] followed by factor − 1 zeros.
class DecompressPolynomialTask final : public WordTask {
public:
    DecompressPolynomialTask(const Word* src, Word* out, int count, int factor)
        : WordTask({src}, out), count(count), factor(factor) {}
    bool run() override;
    int count, factor;
};

/// out[i] = in[i·stride].
class CompressPolynomialTask final : public WordTask {
public:
    CompressPolynomialTask(const Word* src, Word* out, int count, int stride)
        : WordTask({src}, out), count(count), stride(stride) {}
    bool run() override;
    int count, stride;
};

/// Scatter: out[index[j]] = sign[j]·in[j] (64-bit product, no reduction) for j < count; `out` is the whole
/// row, `in`, `index` and `sign` are at the slice.
class RotatePolynomialTask final : public WordTask {
public:
    RotatePolynomialTask(const Word* src, Word* row, const std::int32_t* index, const std::int32_t* sign, int count)
        : WordTask({src}, row), index(index), sign(sign), count(count) {}
    bool run() override;
    const std::int32_t* index;
    const std::int32_t* sign;
    int count;
};

/// Gather: out[j] = in[index[j]] for j < count; `in` is the whole row, `out` and `index` at the slice.
class PermutePolynomialTask final : public WordTask {
public:
    PermutePolynomialTask(const Word* row, Word* out, const std::int32_t* index, int count)
        : WordTask({row}, out), index(index), count(count) {}
    bool run() override;
    const std::int32_t* index;
    int count;
};

}  // namespace tamrel::fhe
