#pragma once

// Element-wise kernels on residue rows: the Montgomery products, lazy additions and reductions of the CKKS
// engine, each word computed by the scalar arithmetic the CPU kernels use (params/montgomery_ops.hpp), so both
// sides give the same words. One block per row, a block-stride loop over the n words of the row.

#include <cstdint>

#include "velmora/core/cuda_stream.hpp"

namespace tamrel::fhe::gpu {

using Word = std::uint64_t;

/// Every element-wise operation, once: its name, whether it reads the output's own word z (the accumulating
/// forms), and the word it computes, by the scalar arithmetic the CPU kernels use (params/montgomery_ops.hpp), from
/// x and y (the words of the two operands), z, c (the row's multiplier; half q for make_signed), twice_q, q and k.
/// The enum, the GPU body and its dispatch are made from this list; the CPU body is the operation's row kernel
/// (one line of `ElementTask::run`).
#define VELMORA_ELEMENT_OPS(X)                                                                                  \
    X(mont_mult, false, mont_mult(x, y, q, k))                                                                  \
    X(mont_mult_add, true, reduce_once(mont_mult(x, y, q, k) + z, twice_q))                                     \
    X(mont_enter, false, mont_mult(c, x, q, k))                                                                 \
    X(mont_enter_exit, false, mont_exit(mont_mult(c, x, q, k), q, k))                                           \
    X(mont_enter_exit_reduce_2q_to_q, false, reduce_once(mont_exit(mont_mult(c, x, q, k), q, k), q))            \
    X(mont_enter_add, true, reduce_once(mont_mult(c, x, q, k) + z, twice_q))                                    \
    X(mont_enter_add_reduce_2q_to_q, true, reduce_once(reduce_once(mont_mult(c, x, q, k) + z, twice_q), q))     \
    X(mont_sub_enter, false, mont_mult(sub_offset_lazy(x, y, twice_q), c, q, k))                                \
    X(mont_sub_enter_reduce_2q_to_q, false, reduce_once(mont_mult(sub_offset_lazy(x, y, twice_q), c, q, k), q)) \
    X(mont_add, false, add_lazy(x, y, twice_q))                                                                 \
    X(mont_sub, false, sub_lazy(x, y, twice_q))                                                                 \
    X(mont_add_reduce_2q_to_q, false, reduce_once(add_lazy(x, y, twice_q), q))                                  \
    X(mont_sub_reduce_2q_to_q, false, reduce_once(sub_offset_lazy(x, y, twice_q), q))                           \
    X(reduce_2q_to_q, false, reduce_once(x, q))                                                                 \
    X(make_signed, false, make_signed(x, q, c))                                                                 \
    X(make_unsigned, false, make_unsigned(x, q))                                                                \
    X(make_unsigned_reduce_2q_to_q, false, make_unsigned_reduce(x, q))                                          \
    X(negate_make_unsigned, false, q - x)                                                                       \
    X(get_rounder, false, rounder_bit(x, c))                                                                    \
    X(concatenate_make_unsigned, false, concatenate_make_unsigned(x, y, q))

enum class ElementOp : int {
#define VELMORA_ELEMENT_ENUM(name, reads_z, word) name,
    VELMORA_ELEMENT_OPS(VELMORA_ELEMENT_ENUM)
#undef VELMORA_ELEMENT_ENUM
};

/// A row operand: a device row-pointer table and the step between the rows the block rows read: row r of the
/// operation is table[r·step], so step 0 makes one row serve every limb.
struct Rows {
    Word* const* table = nullptr;
    int step = 1;
};

/// Per-row device tables, entry r for row r; a null table is one the operation does not read.
struct RowConstants {
    const Word* c = nullptr;
    const Word* twice_q = nullptr;
    const Word* q = nullptr;
    const Word* k = nullptr;
};

/// out(r)[i] = op(a(r)[i], b(r)[i], out(r)[i]) for r < rows, i < n. Nothing for rows <= 0 or n <= 0. Output
/// words depend only on the same position, so out may alias either input. `scalar`, when not zero, replaces c
/// for every row (the rounding threshold).
void launch_elementwise_kernel(ElementOp op, Rows a, Rows b, Rows out, RowConstants t, Word scalar, int rows, int n,
                               int threads, const CudaStream::Impl* stream);

// The one named kernel outside the job table (the Rader NTT scales its rows with it): pointer operands first
// (device row tables from the first row used), then the per-row tables, the row count, n, the thread count and
// the stream.

using Table = Word* const*;
using Constants = const Word*;

inline void launch_mont_enter_kernel(Table in, Table out, Constants c, Constants q, Constants k, int rows, int n, int t,
                                     const CudaStream::Impl* s) {
    launch_elementwise_kernel(ElementOp::mont_enter, {in, 1}, {}, {out, 1}, {c, nullptr, q, k}, 0, rows, n, t, s);
}

}  // namespace tamrel::fhe::gpu
