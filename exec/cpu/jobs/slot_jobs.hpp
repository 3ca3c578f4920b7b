#pragma once

#include <complex>
#include <cstdint>

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/jobs/job.hpp"

namespace tamrel::fhe {

// Double-domain steps of the slot transform: pre-permutation, twist and skew, bit reversal, normalisation
// and the permutations after the inverse FFT. Arrays of doubles that hold complex values are read as pairs
// (real part first). Every range task of a job writes through the same output array, so the job graph runs
// them on one worker in order; their ranges are disjoint in any case.

/// dst = the conjugate-symmetric inverse-FFT input of the real values [start, end) (size: dst's length
/// in doubles).
class PrePermuteTask final : public TypedTask<double> {
public:
    PrePermuteTask(const double* src, double* dst, const Word* index, int size, int start, int end)
        : TypedTask({src}, dst), index(index), size(size), start(start), end(end) {}
    bool run() override;
    const Word* index;
    int size, start, end;
};

/// As `PrePermuteTask` with complex input.
class PrePermuteComplexTask final : public TypeConversionTask<Complex, double> {
public:
    PrePermuteComplexTask(const Complex* src, double* dst, const Word* index, int size, int start, int end)
        : TypeConversionTask({src}, dst), index(index), size(size), start(start), end(end) {}
    bool run() override;
    const Word* index;
    int size, start, end;
};

/// dst[i] = Re(src[i]·e^(2i·i·angle)) for i in [start, start + count); src holds complex values.
class ApplyTwisterTask final : public TypedTask<double> {
public:
    ApplyTwisterTask(const double* src, double* dst, int count, int start, double angle)
        : TypedTask({src}, dst), count(count), start(start), angle(angle) {}
    bool run() override;
    int count, start;
    double angle;
};

/// dst[i] = src[i]·e^(2i·i·angle) for i in [start, start + count); dst holds complex values.
class ApplySkewerTask final : public TypedTask<double> {
public:
    ApplySkewerTask(const double* src, double* dst, int count, int start, double angle)
        : TypedTask({src}, dst), count(count), start(start), angle(angle) {}
    bool run() override;
    int count, start;
    double angle;
};

/// dst[index[i]] = Re(src[i])·factor for i in [start, end) with index[i] < size.
class PermuteAfterIfftToDoubleTask final : public TypedTask<double> {
public:
    PermuteAfterIfftToDoubleTask(const double* src, double* dst, const Word* index, int size, double factor,
                                 int start, int end)
        : TypedTask({src}, dst), index(index), size(size), factor(factor), start(start), end(end) {}
    bool run() override;
    const Word* index;
    int size;
    double factor;
    int start, end;
};

/// dst[index[i]] = src[i]·factor for i in [start, end) with index[i] < size.
class PermuteAfterIfftToComplexDoubleTask final : public TypeConversionTask<double, Complex> {
public:
    PermuteAfterIfftToComplexDoubleTask(const double* src, Complex* dst, const Word* index, int size, double factor,
                                        int start, int end)
        : TypeConversionTask({src}, dst), index(index), size(size), factor(factor), start(start), end(end) {}
    bool run() override;
    const Word* index;
    int size;
    double factor;
    int start, end;
};

/// Divides `count` complex values by `total`, the length of the whole array (so a slice of it gives the
/// words of one whole-array division).
class NormalizeTask final : public TypedTask<double> {
public:
    NormalizeTask(const double* src, double* dst, int count, int total)
        : TypedTask({src}, dst), count(count), total(total) {}
    bool run() override;
    int count, total;
};

/// The bit-reversal permutation of a whole array of `count` complex values.
class BitReversalPermuteTask final : public TypedTask<Complex> {
public:
    BitReversalPermuteTask(const Complex* src, Complex* dst, int count) : TypedTask({src}, dst), count(count) {}
    bool run() override;
    int count;
};

/// Base of the double-domain jobs, all of which have a CPU cut.
template <class In, class Out>
class SlotJob : public TypeConversionJob<In, Out> {
public:
    using TypeConversionJob<In, Out>::TypeConversionJob;
    bool has_cpu_form() const override { return true; }
};

/// Real slot values (n of them) into the conjugate-symmetric input of the inverse FFT (`size` doubles).
class PrePermuteJob final : public SlotJob<DoublePolyInterface, DoublePolyInterface> {
public:
    PrePermuteJob(DoublePolyInterface* input, DoublePolyInterface* written, const Word* index, int n, int size)
        : SlotJob({input}, written), index(index), n(n), size(size) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* index;
    int n, size;
};

/// Complex slot values into the inverse FFT input.
class PrePermuteComplexJob final : public SlotJob<ComplexPolyInterface, DoublePolyInterface> {
public:
    PrePermuteComplexJob(ComplexPolyInterface* input, DoublePolyInterface* written, const Word* index, int n,
                         int size)
        : SlotJob({input}, written), index(index), n(n), size(size) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* index;
    int n, size;
};

/// Twist of n complex values (held as doubles) into n real values.
class ApplyTwisterJob final : public SlotJob<double, double> {
public:
    ApplyTwisterJob(double* input, double* written, int n, double angle)
        : SlotJob({input}, written), n(n), angle(angle) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n;
    double angle;
};

/// Skew of n real values into n complex values.
class ApplySkewerJob final : public SlotJob<DoublePolyInterface, DoublePolyInterface> {
public:
    ApplySkewerJob(DoublePolyInterface* input, DoublePolyInterface* written, int n, double angle)
        : SlotJob({input}, written), n(n), angle(angle) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n;
    double angle;
};

/// Real parts of the n FFT outputs, scaled by `factor`, into slot order (n/2 slots).
class PermuteAfterIfftToDoubleJob final : public SlotJob<double, double> {
public:
    PermuteAfterIfftToDoubleJob(double* input, double* written, const Word* index, int n, double factor)
        : SlotJob({input}, written), index(index), n(n), factor(factor) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* index;
    int n;
    double factor;
};

/// The n FFT outputs, scaled by `factor`, into slot order as complex values.
class PermuteAfterIfftToComplexDoubleJob final : public SlotJob<double, Complex> {
public:
    PermuteAfterIfftToComplexDoubleJob(double* input, Complex* written, const Word* index, int n, double factor)
        : SlotJob({input}, written), index(index), n(n), factor(factor) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    const Word* index;
    int n;
    double factor;
};

/// Divides n complex values (held as doubles) by n.
class NormalizeJob final : public SlotJob<double, double> {
public:
    NormalizeJob(double* input, double* written, int n) : SlotJob({input}, written), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n;
};

/// Bit reversal of n complex values: always one task over the whole array, whatever the chunk.
class BitReversalPermuteJob final : public SlotJob<Complex, Complex> {
public:
    BitReversalPermuteJob(Complex* input, Complex* written, int n) : SlotJob({input}, written), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n;
};

}  // namespace tamrel::fhe
