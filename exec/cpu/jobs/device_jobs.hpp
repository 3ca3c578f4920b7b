#pragma once

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/jobs/job.hpp"
#include "velmora/exec/cpu/jobs/task.hpp"

namespace tamrel::fhe {

// Jobs that only the GPU queue runs: "cpu" and "parallel" modes compute these steps in the calling thread.

/// *result (host memory) = the largest magnitude of the n values of row 0, NaN when one is NaN. The queue's run
/// waits for the value, so it is written when the flush returns.
class MaxAbsoluteJob final : public TypeConversionJob<DoublePolyInterface, double> {
public:
    MaxAbsoluteJob(DoublePolyInterface* input, double* result, int n) : TypeConversionJob({input}, result), n(n) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n;
};

/// The giant·baby generalised diagonals of the n×n matrix (n = giant·baby), each rotated for the baby-step
/// giant-step product: slot x·baby + y holds diagonal (x − giant/2)·baby + y (device arrays).
template <class T>
class ExtractDiagonalsJob : public TypeConversionJob<T, T> {
public:
    ExtractDiagonalsJob(const T* matrix, T* diagonals, int giant, int baby)
        : TypeConversionJob<T, T>({const_cast<T*>(matrix)}, diagonals), giant(giant), baby(baby) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int giant, baby;
};
class ExtractDoubleDiagonalsJob final : public ExtractDiagonalsJob<double> {
public:
    using ExtractDiagonalsJob::ExtractDiagonalsJob;
};
class ExtractComplexDoubleDiagonalsJob final : public ExtractDiagonalsJob<Complex> {
public:
    using ExtractDiagonalsJob::ExtractDiagonalsJob;
};

template <>
void ExtractDiagonalsJob<double>::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);
template <>
void ExtractDiagonalsJob<Complex>::run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream);

/// The n elements of a device array from `first` on set to one value (the padding of short inputs).
class FillDoubleJob final : public TypeConversionJob<double, double> {
public:
    FillDoubleJob(double* values, int n, int first, double value)
        : TypeConversionJob({}, values), n(n), first(first), value(value) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n, first;
    double value;
};

class FillComplexDoubleJob final : public TypeConversionJob<Complex, Complex> {
public:
    FillComplexDoubleJob(Complex* values, int n, int first, double real, double imaginary)
        : TypeConversionJob({}, values), n(n), first(first), real(real), imaginary(imaginary) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n, first;
    double real, imaginary;
};

}  // namespace tamrel::fhe
