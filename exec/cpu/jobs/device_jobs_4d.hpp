#pragma once

// Jobs of the matrix scheme that only the GPU queue runs: the matrix product, the tiled-by-height forms, the
// layout moves and the axis transforms. The other modes run these steps through the in-thread executor.
//
// Rows hold D = depth_size slices of W·H words (word (w, h) of a slice at w·H + h); a short row (the key
// layout) has H = 1. The geometry fields are the logs the launch wrappers take.

#include <cstdint>

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/jobs/job.hpp"

namespace tamrel::fhe {

/// Geometry of one call: log W, log H (0 for short rows) and D; n = D·W·H words per row.
struct RowShape4D {
    int log_width = 0;
    int log_height = 0;
    int depth_size = 0;
    int row_length() const { return depth_size << (log_width + log_height); }
};

/// The tables of one depth transform by Rader's algorithm, positioned at the call's first prime: the forward
/// and inverse twiddles, the scale and the kernel factors per prime, the gather and the scatter permutations.
struct DepthTables4D {
    const Word *twiddles, *inverse_twiddles, *scale, *factors;
    const std::int32_t *index, *permutation;
};

class DeviceJob4D : public TypeConversionJob<PolyInterface, PolyInterface> {
public:
    DeviceJob4D(std::vector<PolyInterface*> inputs, PolyInterface* written, int limbs, RowShape4D shape)
        : TypeConversionJob(std::move(inputs), written), limbs(limbs), shape(shape) {}
    bool has_cuda_form() const override { return true; }
    int limbs;
    RowShape4D shape;
};

/// Per row, slice and half slice: out = X · Yᵀ of the (W/2) x H blocks, below 2q. out differs from both inputs.
class MontMatMulJob final : public DeviceJob4D {
public:
    MontMatMulJob(PolyInterface* x, PolyInterface* y, PolyInterface* out, const Word* q, const Word* twice_q,
                  const Word* k, int limbs, RowShape4D shape)
        : DeviceJob4D({x, y}, out, limbs, shape), q(q), twice_q(twice_q), k(k) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const Word *q, *twice_q, *k;
};

/// out row i = a row (offset_a + i) · b row (offset_b + i), each word of b serving a run of H words of a.
class MontMultTiledByHeightJob final : public DeviceJob4D {
public:
    MontMultTiledByHeightJob(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k,
                             int limbs, RowShape4D shape, int offset_a, int offset_b)
        : DeviceJob4D({a, b}, out, limbs, shape), q(q), k(k), offset_a(offset_a), offset_b(offset_b) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const Word *q, *k;
    int offset_a, offset_b;
};

/// out row (offset_out + i) = in row (offset_in + i) with each word repeated H times.
class CopyTiledByHeightJob final : public DeviceJob4D {
public:
    CopyTiledByHeightJob(PolyInterface* in, PolyInterface* out, int limbs, RowShape4D shape, int offset_in,
                         int offset_out)
        : DeviceJob4D({in}, out, limbs, shape), offset_in(offset_in), offset_out(offset_out) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    int offset_in, offset_out;
};

/// Every square (W/2) x H block of every slice transposed.
class TransposeMatrixJob final : public DeviceJob4D {
public:
    TransposeMatrixJob(PolyInterface* in, PolyInterface* out, int limbs, RowShape4D shape)
        : DeviceJob4D({in}, out, limbs, shape) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
};

/// Whole width rows of every slice move: out row w = in row index[w] · sign[w] (signs leave negated words).
class WidthRotatePolynomialJob final : public DeviceJob4D {
public:
    WidthRotatePolynomialJob(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                             const std::int32_t* sign, int limbs, RowShape4D shape)
        : DeviceJob4D({in}, out, limbs, shape), index(index), sign(sign) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const std::int32_t *index, *sign;
};

/// Every height run rotated along its half of the slice by the offset and sign tables.
class HeightRotatePolynomialJob final : public DeviceJob4D {
public:
    HeightRotatePolynomialJob(PolyInterface* in, PolyInterface* out, const std::int32_t* offset,
                              const std::int32_t* sign, int limbs, RowShape4D shape)
        : DeviceJob4D({in}, out, limbs, shape), offset(offset), sign(sign) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const std::int32_t *offset, *sign;
};

/// Whole slices move: out slice z = in slice index[z].
class DepthRotatePolynomialJob final : public DeviceJob4D {
public:
    DepthRotatePolynomialJob(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs,
                             RowShape4D shape)
        : DeviceJob4D({in}, out, limbs, shape), index(index) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const std::int32_t* index;
};

/// Width-axis transform of length 2^log_length over the words 2^log_stride apart: (log W, log H) for full rows,
/// (log W, 0) for short rows, (1, log W + log H − 1) for the butterfly between the halves of every slice.
class WidthNTTJob : public DeviceJob4D {
public:
    WidthNTTJob(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
                const Word* k, int limbs, RowShape4D shape, int log_length, int log_stride, int offset_in,
                int offset_out)
        : DeviceJob4D({in}, out, limbs, shape), twiddles(twiddles), twice_q(twice_q), q(q), k(k),
          log_length(log_length), log_stride(log_stride), offset_in(offset_in), offset_out(offset_out) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const Word *twiddles, *twice_q, *q, *k;
    int log_length, log_stride, offset_in, offset_out;
};
class WidthINTTJob final : public WidthNTTJob {
public:
    using WidthNTTJob::WidthNTTJob;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
};

/// Height-axis transform: the twist by the two tables, then the cyclic transform of every height run (the
/// inverse in the opposite order).
class HeightNTTJob : public DeviceJob4D {
public:
    HeightNTTJob(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* first_twist,
                 const Word* second_twist, const Word* twice_q, const Word* q, const Word* k, int limbs,
                 RowShape4D shape)
        : DeviceJob4D({in}, out, limbs, shape), twiddles(twiddles), first_twist(first_twist),
          second_twist(second_twist), twice_q(twice_q), q(q), k(k) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    const Word *twiddles, *first_twist, *second_twist, *twice_q, *q, *k;
};
class HeightINTTJob final : public HeightNTTJob {
public:
    using HeightNTTJob::HeightNTTJob;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
};

/// Depth-axis transform by Rader's algorithm; `work` (the operand's shape) is scratch. The factors are the
/// kernel by residue, the permutation the inverse residues of the generator.
class DepthNTTJob : public DeviceJob4D {
public:
    DepthNTTJob(PolyInterface* in, PolyInterface* out, PolyInterface* work, const Word* forward_twiddles,
                const Word* inverse_twiddles, const Word* scale, const Word* factors, const std::int32_t* index,
                const std::int32_t* permutation, const Word* twice_q, const Word* q, const Word* k, int limbs,
                RowShape4D shape)
        : DeviceJob4D({in, work}, out, limbs, shape), work(work), forward_twiddles(forward_twiddles),
          inverse_twiddles(inverse_twiddles), scale(scale), factors(factors), index(index), permutation(permutation),
          twice_q(twice_q), q(q), k(k) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    PolyInterface* work;
    const Word *forward_twiddles, *inverse_twiddles, *scale, *factors;
    const std::int32_t *index, *permutation;
    const Word *twice_q, *q, *k;
};
class DepthINTTJob final : public DepthNTTJob {
public:
    using DepthNTTJob::DepthNTTJob;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
};

}  // namespace tamrel::fhe
