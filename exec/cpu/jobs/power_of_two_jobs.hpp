#pragma once

#include "velmora/exec/cpu/jobs/integer_tasks.hpp"
#include "velmora/exec/cpu/jobs/limb_job.hpp"

namespace tamrel::fhe {

// Jobs on one row of values modulo a power of two m = 2^k (the first modulus of a chain whose modulus is
// even). They have no limbs: the n words of the named rows are cut into chunks. A multiplier is a pointer
// to one word, read by the kernel.

/// out = (in·2^shift) mod 2^k.
class PowerOfTwoLeftShiftTask final : public WordTask {
public:
    PowerOfTwoLeftShiftTask(const Word* src, Word* out, int k, int shift, int count)
        : WordTask({src}, out), k(k), shift(shift), count(count) {}
    bool run() override;
    int k, shift, count;
};

/// out = in shifted right arithmetically.
class PowerOfTwoRightShiftTask final : public WordTask {
public:
    PowerOfTwoRightShiftTask(const Word* src, Word* out, int shift, int count)
        : WordTask({src}, out), shift(shift), count(count) {}
    bool run() override;
    int shift, count;
};

/// out = in mod 2^k.
class PowerOfTwoMaskTask final : public WordTask {
public:
    PowerOfTwoMaskTask(const Word* src, Word* out, int k, int count) : WordTask({src}, out), k(k), count(count) {}
    bool run() override;
    int k, count;
};

/// out = bit k − 1 of in.
class PowerOfTwoGetRounderTask final : public WordTask {
public:
    PowerOfTwoGetRounderTask(const Word* src, Word* out, int k, int count)
        : WordTask({src}, out), k(k), count(count) {}
    bool run() override;
    int k, count;
};

/// out = (c·in) mod m.
class PowerOfTwoEnterTask final : public WordTask {
public:
    PowerOfTwoEnterTask(const Word* src, Word* out, const Word* multiplier, Word m, int count)
        : WordTask({src}, out), multiplier(multiplier), m(m), count(count) {}
    bool run() override;
    const Word* multiplier;
    Word m;
    int count;
};

/// out = ((c·in) mod m + out) mod m (accumulates).
class PowerOfTwoEnterAddTask final : public WordTask {
public:
    PowerOfTwoEnterAddTask(const Word* src, Word* acc, const Word* multiplier, Word m, int count)
        : WordTask({src}, acc), multiplier(multiplier), m(m), count(count) {}
    bool run() override;
    const Word* multiplier;
    Word m;
    int count;
};

/// out = (a + offset − (b mod m)) mod m.
class PowerOfTwoSubtractTask final : public WordTask {
public:
    PowerOfTwoSubtractTask(const Word* a, const Word* b, Word* out, Word m, Word offset, int count)
        : WordTask({a, b}, out), m(m), offset(offset), count(count) {}
    bool run() override;
    Word m, offset;
    int count;
};

/// out = (c·((a + offset − b) mod m)) mod m.
class PowerOfTwoSubtractEnterTask final : public WordTask {
public:
    PowerOfTwoSubtractEnterTask(const Word* a, const Word* b, Word* out, const Word* multiplier, Word m, Word offset,
                                int count)
        : WordTask({a, b}, out), multiplier(multiplier), m(m), offset(offset), count(count) {}
    bool run() override;
    const Word* multiplier;
    Word m, offset;
    int count;
};

/// Row 0 = row 0 shifted left modulo 2^k.
class PowerOfTwoLeftShiftJob final : public RnsJob {
public:
    PowerOfTwoLeftShiftJob(PolyInterface* input, PolyInterface* written, int k, int shift, int n)
        : RnsJob({input}, written), k(k), shift(shift), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    int k, shift, n;
};

/// Row 0 = row 0 shifted right arithmetically.
class PowerOfTwoRightShiftJob final : public RnsJob {
public:
    PowerOfTwoRightShiftJob(PolyInterface* input, PolyInterface* written, int shift, int n)
        : RnsJob({input}, written), shift(shift), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    int shift, n;
};

/// Row 0 = row 0 mod 2^k.
class PowerOfTwoMaskJob final : public RnsJob {
public:
    PowerOfTwoMaskJob(PolyInterface* input, PolyInterface* written, int k, int n)
        : RnsJob({input}, written), k(k), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    int k, n;
};

/// Row 0 = bit k − 1 of row 0.
class PowerOfTwoGetRounderJob final : public RnsJob {
public:
    PowerOfTwoGetRounderJob(PolyInterface* input, PolyInterface* written, int k, int n)
        : RnsJob({input}, written), k(k), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    int k, n;
};

/// Row 0 = (c·(in row `row_in`)) mod m.
class PowerOfTwoEnterJob final : public RnsJob {
public:
    PowerOfTwoEnterJob(PolyInterface* input, PolyInterface* written, const Word* multiplier, Word m, int n,
                       int row_in)
        : RnsJob({input}, written), multiplier(multiplier), m(m), n(n), row_in(row_in) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    const Word* multiplier;
    Word m;
    int n, row_in;
};

/// Row `row_out` += (c·(in row `row_in`)) mod m (accumulates).
class PowerOfTwoEnterAddJob final : public RnsJob {
public:
    PowerOfTwoEnterAddJob(PolyInterface* input, PolyInterface* written, const Word* multiplier, Word m, int n,
                          int row_in, int row_out)
        : RnsJob({input}, written), multiplier(multiplier), m(m), n(n), row_in(row_in), row_out(row_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    const Word* multiplier;
    Word m;
    int n, row_in, row_out;
};

/// Row 0 = a row 0 − b row `row_b` modulo m.
class PowerOfTwoSubtractJob final : public RnsJob {
public:
    PowerOfTwoSubtractJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, Word m, Word offset, int n,
                          int row_b)
        : RnsJob({a, b}, written), m(m), offset(offset), n(n), row_b(row_b) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    Word m, offset;
    int n, row_b;
};

/// Row `row_out` = c·(a row `row_a` − b row `row_b`) modulo m.
class PowerOfTwoSubtractEnterJob final : public RnsJob {
public:
    PowerOfTwoSubtractEnterJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* multiplier,
                               Word m, Word offset, int n, int row_a, int row_b, int row_out)
        : RnsJob({a, b}, written), multiplier(multiplier), m(m), offset(offset), n(n), row_a(row_a), row_b(row_b),
          row_out(row_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;
    const Word* multiplier;
    Word m, offset;
    int n, row_a, row_b, row_out;
};

}  // namespace tamrel::fhe
