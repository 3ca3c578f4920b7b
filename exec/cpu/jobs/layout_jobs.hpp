#pragma once

#include "velmora/exec/cpu/jobs/integer_tasks.hpp"
#include "velmora/exec/cpu/jobs/limb_job.hpp"

namespace tamrel::fhe {

// Copies, fills and layout changes of residue rows, cut by limb and chunk like the Montgomery jobs.

/// out row i + offset_out = in row i + offset_in (n words).
class CopyJob final : public RnsJob {
public:
    CopyJob(PolyInterface* input, PolyInterface* written, int limbs, int n, int offset_in, int offset_out)
        : RnsJob({input}, written), limbs(limbs), n(n), offset_in(offset_in), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override {
        return reads_own_rows(0, limbs, [&](int i) { return i + offset_in; }, [&](int i) { return i + offset_out; });
    }
    int limbs, n, offset_in, offset_out;
};

/// n words of rows first_row + i set to zero. The one polynomial is both the input and the output.
class ZeroFillJob final : public RnsJob {
public:
    ZeroFillJob(PolyInterface* target, int limbs, int n, int first_row)
        : RnsJob({target}, target), limbs(limbs), n(n), first_row(first_row) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override { return true; }
    int limbs, n, first_row;
};

/// out row i = the n words at source + i·n of a plain array.
class CopyToPolynomialJob final : public TypeConversionJob<const Word, PolyInterface> {
public:
    CopyToPolynomialJob(const Word* source, PolyInterface* written, int limbs, int n)
        : TypeConversionJob({source}, written), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool has_cpu_form() const override { return true; }
    bool writes_by_row() const override { return true; }
    int limbs, n;
};

/// out row i = in row i with scalars[i] added to word 0 (plain 64-bit sum, no reduction).
class AddScalarJob final : public RnsJob {
public:
    AddScalarJob(PolyInterface* input, PolyInterface* written, const Word* scalars, int limbs, int n)
        : RnsJob({input}, written), scalars(scalars), limbs(limbs), n(n) {}
    /// Per limb, an add task over the first slice (made even when n <= 0), then copy tasks for the rest.
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override {
        return reads_own_rows(0, limbs, [](int i) { return i; }, [](int i) { return i; });
    }
    const Word* scalars;
    int limbs, n;
};

/// Row i: out[index[j]] = sign[j]·in[j] for j < n. The tables hold positions in a whole row and serve every
/// limb; a task scatters its input slice into the whole output row.
class RotatePolynomialJob final : public RnsJob {
public:
    RotatePolynomialJob(PolyInterface* input, PolyInterface* written, const std::int32_t* index,
                        const std::int32_t* sign, int limbs, int n)
        : RnsJob({input}, written), index(index), sign(sign), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override { return storage_identity(in[0]) != output(); }
    const std::int32_t* index;
    const std::int32_t* sign;
    int limbs, n;
};

/// Row i: out[j] = in[index[j]] for j < n; a task gathers its output slice from the whole input row.
class PermutePolynomialJob final : public RnsJob {
public:
    PermutePolynomialJob(PolyInterface* input, PolyInterface* written, const std::int32_t* index, int limbs, int n)
        : RnsJob({input}, written), index(index), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override { return storage_identity(in[0]) != output(); }
    const std::int32_t* index;
    int limbs, n;
};

/// Row i: out[j] = in[j·stride] for j < n (n words written).
class CompressPolynomialJob final : public RnsJob {
public:
    CompressPolynomialJob(PolyInterface* input, PolyInterface* written, int limbs, int n, int stride)
        : RnsJob({input}, written), limbs(limbs), n(n), stride(stride) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override { return storage_identity(in[0]) != output(); }
    int limbs, n, stride;
};

/// Row i: out[j·factor] = in[j] followed by factor − 1 zeros, for j < n (n words read).
class DecompressPolynomialJob final : public RnsJob {
public:
    DecompressPolynomialJob(PolyInterface* input, PolyInterface* written, int limbs, int n, int factor)
        : RnsJob({input}, written), limbs(limbs), n(n), factor(factor) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override { return storage_identity(in[0]) != output(); }
    int limbs, n, factor;
};

}  // namespace tamrel::fhe
