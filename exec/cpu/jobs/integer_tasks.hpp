#pragma once

#include <cstdint>

#include "velmora/exec/cpu/jobs/task.hpp"

namespace tamrel::fhe {

// Tasks over residue rows: each holds one slice of its job's rows (pointers already advanced to the
// slice) with the constants of the slice's limb, and its run() makes one kernel call on `count` words.
// Constants are entry i of the job's per-limb tables for limb i. Accumulating tasks read and write
// `out`; the job graph keeps every task with one output pointer on one worker, in order.

using WordTask = TypedTask<Word>;

/// out = M(a, b).
class MontMultTask final : public WordTask {
public:
    MontMultTask(const Word* a, const Word* b, Word* out, Word q, Word k, int count)
        : WordTask({a, b}, out), q(q), k(k), count(count) {}
    bool run() override;
    Word q, k;
    int count;
};

/// out = M(c, in).
class MontEnterTask final : public WordTask {
public:
    MontEnterTask(const Word* src, Word* out, Word c, Word q, Word k, int count)
        : WordTask({src}, out), c(c), q(q), k(k), count(count) {}
    bool run() override;
    Word c, q, k;
    int count;
};

/// out = E(M(c, in)).
class MontEnterExitTask final : public WordTask {
public:
    MontEnterExitTask(const Word* src, Word* out, Word c, Word q, Word k, int count)
        : WordTask({src}, out), c(c), q(q), k(k), count(count) {}
    bool run() override;
    Word c, q, k;
    int count;
};

/// out = E(M(c, in)) reduced to [0, q).
class MontEnterExitReduce2QToQTask final : public WordTask {
public:
    MontEnterExitReduce2QToQTask(const Word* src, Word* out, Word c, Word q, Word k, int count)
        : WordTask({src}, out), c(c), q(q), k(k), count(count) {}
    bool run() override;
    Word c, q, k;
    int count;
};

/// out = M(c, in) + out mod bound (accumulates).
class MontEnterAddTask final : public WordTask {
public:
    MontEnterAddTask(const Word* src, Word* acc, Word c, Word bound, Word q, Word k, int count)
        : WordTask({src}, acc), c(c), bound(bound), q(q), k(k), count(count) {}
    bool run() override;
    Word c, bound, q, k;
    int count;
};

/// As `MontEnterAddTask`, then reduced to [0, q).
class MontEnterAddReduce2QToQTask final : public WordTask {
public:
    MontEnterAddReduce2QToQTask(const Word* src, Word* acc, Word c, Word bound, Word q, Word k, int count)
        : WordTask({src}, acc), c(c), bound(bound), q(q), k(k), count(count) {}
    bool run() override;
    Word c, bound, q, k;
    int count;
};

/// out = M(a, b) + out mod bound (accumulates).
class MontMultAddTask final : public WordTask {
public:
    MontMultAddTask(const Word* a, const Word* b, Word* acc, Word bound, Word q, Word k, int count)
        : WordTask({a, b}, acc), bound(bound), q(q), k(k), count(count) {}
    bool run() override;
    Word bound, q, k;
    int count;
};

/// out = M(a − b mod bound, c).
class MontSubEnterTask final : public WordTask {
public:
    MontSubEnterTask(const Word* a, const Word* b, Word* out, Word c, Word bound, Word q, Word k, int count)
        : WordTask({a, b}, out), c(c), bound(bound), q(q), k(k), count(count) {}
    bool run() override;
    Word c, bound, q, k;
    int count;
};

/// As `MontSubEnterTask`, then reduced to [0, q).
class MontSubEnterReduce2QToQTask final : public WordTask {
public:
    MontSubEnterReduce2QToQTask(const Word* a, const Word* b, Word* out, Word c, Word bound, Word q, Word k,
                                int count)
        : WordTask({a, b}, out), c(c), bound(bound), q(q), k(k), count(count) {}
    bool run() override;
    Word c, bound, q, k;
    int count;
};

/// out = a + b mod bound.
class MontAddTask final : public WordTask {
public:
    MontAddTask(const Word* a, const Word* b, Word* out, Word bound, int count)
        : WordTask({a, b}, out), bound(bound), count(count) {}
    bool run() override;
    Word bound;
    int count;
};

/// out = a − b mod bound.
class MontSubtractTask final : public WordTask {
public:
    MontSubtractTask(const Word* a, const Word* b, Word* out, Word bound, int count)
        : WordTask({a, b}, out), bound(bound), count(count) {}
    bool run() override;
    Word bound;
    int count;
};

/// out = a + b mod bound, reduced to [0, q).
class MontAddReduce2QToQTask final : public WordTask {
public:
    MontAddReduce2QToQTask(const Word* a, const Word* b, Word* out, Word bound, Word q, int count)
        : WordTask({a, b}, out), bound(bound), q(q), count(count) {}
    bool run() override;
    Word bound, q;
    int count;
};

/// out = a − b mod bound, reduced to [0, q).
class MontSubReduce2QToQTask final : public WordTask {
public:
    MontSubReduce2QToQTask(const Word* a, const Word* b, Word* out, Word bound, Word q, int count)
        : WordTask({a, b}, out), bound(bound), q(q), count(count) {}
    bool run() override;
    Word bound, q;
    int count;
};

/// Lazy to reduced.
class Reduce2QToQTask final : public WordTask {
public:
    Reduce2QToQTask(const Word* src, Word* out, Word q, int count) : WordTask({src}, out), q(q), count(count) {}
    bool run() override;
    Word q;
    int count;
};

/// Reduced to signed.
class MakeSignedTask final : public WordTask {
public:
    MakeSignedTask(const Word* src, Word* out, Word q, Word half, int count)
        : WordTask({src}, out), q(q), half(half), count(count) {}
    bool run() override;
    Word q, half;
    int count;
};

/// (−q, q) to reduced.
class MakeUnsignedTask final : public WordTask {
public:
    MakeUnsignedTask(const Word* src, Word* out, Word q, int count) : WordTask({src}, out), q(q), count(count) {}
    bool run() override;
    Word q;
    int count;
};

/// (−q, 2q) to reduced.
class MakeUnsignedReduce2QToQTask final : public WordTask {
public:
    MakeUnsignedReduce2QToQTask(const Word* src, Word* out, Word q, int count)
        : WordTask({src}, out), q(q), count(count) {}
    bool run() override;
    Word q;
    int count;
};

/// out = q − in.
class NegateMakeUnsignedTask final : public WordTask {
public:
    NegateMakeUnsignedTask(const Word* src, Word* out, Word q, int count)
        : WordTask({src}, out), q(q), count(count) {}
    bool run() override;
    Word q;
    int count;
};

/// Rebuilds ±(hi mod 2^13)·2^63 + lo reduced into (0, 2q); in[0] high words, in[1] low words.
class ConcatenateMakeUnsignedTask final : public WordTask {
public:
    ConcatenateMakeUnsignedTask(const Word* hi, const Word* lo, Word* out, Word q, int count)
        : WordTask({hi, lo}, out), q(q), count(count) {}
    bool run() override;
    Word q;
    int count;
};

/// out = 1 when in > threshold (unsigned), else 0.
class GetRounderTask final : public WordTask {
public:
    GetRounderTask(const Word* src, Word* out, Word threshold, int count)
        : WordTask({src}, out), threshold(threshold), count(count) {}
    bool run() override;
    Word threshold;
    int count;
};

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
