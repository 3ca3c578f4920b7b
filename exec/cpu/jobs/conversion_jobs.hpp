#pragma once

#include <cstdint>

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/jobs/integer_tasks.hpp"
#include "velmora/exec/cpu/jobs/job.hpp"
#include "velmora/exec/cpu/jobs/limb_job.hpp"
#include "velmora/exec/cpu/kernels/conversions.hpp"
#include "velmora/params/big_int.hpp"

namespace tamrel::fhe {

// Conversions between residue rows and arrays of doubles. A value array that several rows are converted into
// or from holds consecutive rows of n values (row i at element i·n). The range tasks get unadvanced arrays or
// row-pointer tables and a range [start, end) of positions; every range task of a job writes through the same
// output pointer, so the job graph keeps them on one worker (the slice tasks of a position cut excepted).

/// out[i] = in[i] read as a signed 64-bit integer, converted to the nearest double.
class CastInt64ToDoubleTask final : public TypeConversionTask<Word, double> {
public:
    CastInt64ToDoubleTask(const Word* src, double* out, int count) : TypeConversionTask({src}, out), count(count) {}
    bool run() override;
    int count;
};

/// out[i] = the nearest 64-bit integer to in[i], halves away from zero.
class RoundTask final : public TypeConversionTask<double, Word> {
public:
    RoundTask(const double* src, Word* out, int count) : TypeConversionTask({src}, out), count(count) {}
    bool run() override;
    int count;
};

/// Residues of the values at [start, end) for `limbs` rows of a row-pointer table.
class DoubleToRNSTask final : public TypeConversionTask<double, RowTable> {
public:
    DoubleToRNSTask(const double* values, RowTable* rows, const Word* moduli, int limbs, int start, int end)
        : TypeConversionTask({values}, rows), moduli(moduli), limbs(limbs), start(start), end(end) {}
    bool run() override;
    const Word* moduli;
    int limbs, start, end;
};

/// Residues modulo q of trunc(scale·value) at [start, end), for one row.
class DoubleToRNSWithScaleTask final : public TypeConversionTask<double, Word> {
public:
    DoubleToRNSWithScaleTask(const double* values, Word* row, long double scale, Word q, int start, int end)
        : TypeConversionTask({values}, row), scale(scale), q(q), start(start), end(end) {}
    bool run() override;
    long double scale;
    Word q;
    int start, end;
};

/// Residues modulo every q[i] of trunc(scale·value) at [start, end), for `limbs` rows of a row-pointer table: each
/// value is scaled once for all its rows. Keyed by the slice's first word of row 0, so the slices of one job are
/// chains of their own.
class DoubleToRNSWithScaleSliceTask final : public TypeConversionTask<double, RowTable> {
public:
    DoubleToRNSWithScaleSliceTask(const double* values, RowTable* rows, long double scale, const Word* q, int limbs,
                                  int start, int end)
        : TypeConversionTask({values}, rows), scale(scale), q(q), limbs(limbs), start(start), end(end) {}
    bool run() override;
    const void* output() const override { return out[0] + start; }
    long double scale;
    const Word* q;
    int limbs, start, end;
};

/// out[p] = `kernel` of in[p] and scale, for p in [start, end): the scaled casts of one row into 64-bit integers.
template <class In, void (*kernel)(const In*, Word*, int, int, long double)>
class ScaledRowTask final : public TypeConversionTask<In, Word> {
public:
    ScaledRowTask(const In* src, Word* out, long double scale, int start, int end)
        : TypeConversionTask<In, Word>({src}, out), scale(scale), start(start), end(end) {}
    bool run() override {
        kernel(this->in[0], this->out, start, end, scale);
        return true;
    }
    long double scale;
    int start, end;
};

/// out[p] = the 64-bit integer of scale·values[p].
using CastDoubleToIntWithScaleTask = ScaledRowTask<double, cpu_cast_double_to_int_with_scale>;
/// out[p] = trunc(in[p]·scale).
using ApplyScaleTask = ScaledRowTask<Word, cpu_apply_scale>;

/// Centred CRT values of `limbs` rows at [start, end). Holds its own copies of Q and of the threshold.
class RNSToDoubleTask final : public TypeConversionTask<Word*, double> {
public:
    RNSToDoubleTask(Word* const* rows, double* out, const Word* moduli, BigInt modulus_product, BigInt threshold,
                    const BigInt* multipliers, Word montgomery_constant, int limbs, int start, int end)
        : TypeConversionTask({rows}, out), moduli(moduli), modulus_product(std::move(modulus_product)),
          threshold(std::move(threshold)), multipliers(multipliers), montgomery_constant(montgomery_constant),
          limbs(limbs), start(start), end(end) {}
    bool run() override;
    const Word* moduli;
    BigInt modulus_product;
    BigInt threshold;
    const BigInt* multipliers;
    Word montgomery_constant;
    int limbs, start, end;
};

/// As `RNSToDoubleTask` with a power-of-two residue in row 0.
class RNSToDoubleWithPowerOfTwoTask final : public TypeConversionTask<Word*, double> {
public:
    RNSToDoubleWithPowerOfTwoTask(Word* const* rows, double* out, const Word* moduli, BigInt modulus_product,
                                  const BigInt* multipliers, Word montgomery_constant, int row_count, int start,
                                  int end)
        : TypeConversionTask({rows}, out), moduli(moduli), modulus_product(std::move(modulus_product)),
          multipliers(multipliers), montgomery_constant(montgomery_constant), row_count(row_count), start(start),
          end(end) {}
    bool run() override;
    const Word* moduli;
    BigInt modulus_product;
    const BigInt* multipliers;
    Word montgomery_constant;
    int row_count, start, end;
};

/// The centred residue of one limb modulo the power of two *m, at [start, end).
class PowerOfTwoFrom1RNSChainTask final : public TypeConversionTask<Word*, Word> {
public:
    PowerOfTwoFrom1RNSChainTask(Word* const* rows, Word* out, const Word* m, const Word* q, const Word* half,
                                int start, int end)
        : TypeConversionTask({rows}, out), m(m), q(q), half(half), start(start), end(end) {}
    bool run() override;
    const Word *m, *q, *half;
    int start, end;
};

/// The mixed-radix lift of two (three) limbs modulo *m, at [start, end).
template <int Limbs>
class PowerOfTwoFromRNSChainsTask final : public TypeConversionTask<Word*, Word> {
public:
    PowerOfTwoFromRNSChainsTask(Word* const* rows, Word* out, const Word* m, const Word* moduli,
                                const Word* montgomery_constants, const Word* half_moduli, const Word* constants,
                                const Word* multipliers, int start, int end)
        : TypeConversionTask({rows}, out), m(m), moduli(moduli), montgomery_constants(montgomery_constants),
          half_moduli(half_moduli), constants(constants), multipliers(multipliers), start(start), end(end) {}
    bool run() override;
    const Word *m, *moduli, *montgomery_constants, *half_moduli, *constants, *multipliers;
    int start, end;
};
using PowerOfTwoFrom2RNSChainsTask = PowerOfTwoFromRNSChainsTask<2>;
using PowerOfTwoFrom3RNSChainsTask = PowerOfTwoFromRNSChainsTask<3>;

/// Base of the conversion jobs, all of which have a CPU cut.
template <class In, class Out>
class ConversionJob : public TypeConversionJob<In, Out> {
public:
    using TypeConversionJob<In, Out>::TypeConversionJob;
    bool has_cpu_form() const override { return true; }
};

/// Between row i and values [i·n, (i + 1)·n), one value per word, for `limbs` rows; the direction is that of the
/// operand types, each with its own cut and launch.
template <class In, class Out>
class RowValuesJob final : public ConversionJob<In, Out> {
public:
    RowValuesJob(In* input, Out* written, int limbs, int n)
        : ConversionJob<In, Out>({input}, written), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int limbs, n;
};

/// Row i → values [i·n, (i + 1)·n), each word read as a signed integer.
using CastInt64ToDoubleJob = RowValuesJob<PolyInterface, DoublePolyInterface>;
/// Values [i·n, (i + 1)·n) → row i, rounded to the nearest integer.
using RoundJob = RowValuesJob<DoublePolyInterface, PolyInterface>;

template <>
std::vector<std::unique_ptr<Task>> CastInt64ToDoubleJob::make_tasks(int chunk) const;
template <>
void CastInt64ToDoubleJob::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);
template <>
std::vector<std::unique_ptr<Task>> RoundJob::make_tasks(int chunk) const;
template <>
void RoundJob::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);

/// n values → their residues in rows first_row .. first_row + limbs − 1.
class DoubleToRNSJob final : public ConversionJob<DoublePolyInterface, PolyInterface> {
public:
    DoubleToRNSJob(DoublePolyInterface* input, PolyInterface* written, const Word* moduli, int limbs, int n,
                   int first_row)
        : ConversionJob({input}, written), moduli(moduli), limbs(limbs), n(n), first_row(first_row) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* moduli;
    int limbs, n, first_row;
};

/// n scaled values → their residues in rows 0 .. limbs − 1, cut per limb, or with a `slice` above 0 into slices
/// of at most that many positions (and at most `chunk`), each covering every limb.
class DoubleToRNSWithScaleJob final : public ConversionJob<DoublePolyInterface, PolyInterface> {
public:
    DoubleToRNSWithScaleJob(DoublePolyInterface* input, PolyInterface* written, long double scale, const Word* q,
                            int limbs, int n, int slice = 0)
        : ConversionJob({input}, written), scale(scale), q(q), limbs(limbs), n(n), slice(slice) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    long double scale;
    const Word* q;
    int limbs, n;
    int slice;
};

/// Row 0 = the n values of row 0 of `in` cast by `RowTask` with `scale` into 64-bit integers.
template <class In, class RowTask>
class ScaledRowJob final : public ConversionJob<PolynomialBaseInterface<In>, PolyInterface> {
public:
    ScaledRowJob(PolynomialBaseInterface<In>* input, PolyInterface* written, long double scale, int n)
        : ConversionJob<PolynomialBaseInterface<In>, PolyInterface>({input}, written), scale(scale), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override {
        return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
            return std::make_unique<RowTask>(this->in[0]->row(0), this->out->row(0), scale, s, s + m);
        });
    }
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    long double scale;
    int n;
};

/// n scaled values → 64-bit integers in row 0.
using CastDoubleToIntWithScaleJob = ScaledRowJob<double, CastDoubleToIntWithScaleTask>;
/// Row 0 = trunc(row 0·scale).
using ApplyScaleJob = ScaledRowJob<Word, ApplyScaleTask>;
template <>
void CastDoubleToIntWithScaleJob::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);
template <>
void ApplyScaleJob::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);

/// Rows 0 .. limbs − 1 → n centred doubles. Holds Q and the threshold by value.
class RNSToDoubleJob final : public ConversionJob<PolyInterface, DoublePolyInterface> {
public:
    RNSToDoubleJob(PolyInterface* input, DoublePolyInterface* written, const Word* moduli, BigInt modulus_product,
                   BigInt threshold, const BigInt* multipliers, Word montgomery_constant, int limbs, int n)
        : ConversionJob({input}, written), moduli(moduli), modulus_product(std::move(modulus_product)),
          threshold(std::move(threshold)), multipliers(multipliers), montgomery_constant(montgomery_constant),
          limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* moduli;
    BigInt modulus_product;
    BigInt threshold;
    const BigInt* multipliers;
    Word montgomery_constant;
    int limbs, n;

private:
    // The packed constants the device copy is made from; kept until the job is deleted, after its stream ran.
    std::vector<Word> packed_digits_;
};

/// As `RNSToDoubleJob` with the power-of-two residue in row 0 and `row_count` rows in all.
class RNSToDoubleWithPowerOfTwoJob final : public ConversionJob<PolyInterface, DoublePolyInterface> {
public:
    RNSToDoubleWithPowerOfTwoJob(PolyInterface* input, DoublePolyInterface* written, const Word* moduli,
                                 BigInt modulus_product, const BigInt* multipliers, Word montgomery_constant,
                                 int row_count, int n)
        : ConversionJob({input}, written), moduli(moduli), modulus_product(std::move(modulus_product)),
          multipliers(multipliers), montgomery_constant(montgomery_constant), row_count(row_count), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* moduli;
    BigInt modulus_product;
    const BigInt* multipliers;
    Word montgomery_constant;
    int row_count, n;

private:
    // As RNSToDoubleJob's: the source of the device copy, kept until the job is deleted.
    std::vector<Word> packed_digits_;
};

/// Row 0 = the centred residue of row first_row modulo *m.
class PowerOfTwoFrom1RNSChainJob final : public ConversionJob<PolyInterface, PolyInterface> {
public:
    PowerOfTwoFrom1RNSChainJob(PolyInterface* input, PolyInterface* written, const Word* m, const Word* q,
                               const Word* half, int n, int first_row)
        : ConversionJob({input}, written), m(m), q(q), half(half), n(n), first_row(first_row) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word *m, *q, *half;
    int n, first_row;
};

/// Row 0 = the lift of rows first_row .. first_row + Limbs − 1 modulo *m.
template <int Limbs>
class PowerOfTwoFromRNSChainsJob : public ConversionJob<PolyInterface, PolyInterface> {
public:
    PowerOfTwoFromRNSChainsJob(PolyInterface* input, PolyInterface* written, const Word* m, const Word* moduli,
                               const Word* montgomery_constants, const Word* half_moduli, const Word* constants,
                               const Word* multipliers, int n, int first_row)
        : ConversionJob({input}, written), m(m), moduli(moduli), montgomery_constants(montgomery_constants),
          half_moduli(half_moduli), constants(constants), multipliers(multipliers), n(n), first_row(first_row) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word *m, *moduli, *montgomery_constants, *half_moduli, *constants, *multipliers;
    int n, first_row;
};
template <>
void PowerOfTwoFromRNSChainsJob<2>::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);
template <>
void PowerOfTwoFromRNSChainsJob<3>::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);

class PowerOfTwoFrom2RNSChainsJob final : public PowerOfTwoFromRNSChainsJob<2> {
public:
    using PowerOfTwoFromRNSChainsJob::PowerOfTwoFromRNSChainsJob;
};
class PowerOfTwoFrom3RNSChainsJob final : public PowerOfTwoFromRNSChainsJob<3> {
public:
    using PowerOfTwoFromRNSChainsJob::PowerOfTwoFromRNSChainsJob;
};

}  // namespace tamrel::fhe
