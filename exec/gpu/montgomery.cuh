#pragma once

// Element-wise kernels on residue rows: the Montgomery products, lazy additions and reductions of the CKKS
// engine, each word computed by the scalar arithmetic the CPU kernels use (params/montgomery_ops.hpp), so both
// sides give the same words. One block per row, a block-stride loop over the n words of the row.

#include <cstdint>

#include "velmora/core/cuda_stream.hpp"

namespace tamrel::fhe::gpu {

using Word = std::uint64_t;

/// The operation applied to every word; x and y are the words of the two operands, z the output's own word
/// (read only by the accumulating forms), c the row's multiplier (half q for make_signed).
enum class ElementOp : int {
    mont_mult,                         // M(x, y)
    mont_mult_add,                     // z + M(x, y) mod 2q
    mont_enter,                        // M(c, x)
    mont_enter_exit,                   // E(M(c, x))
    mont_enter_exit_reduce_2q_to_q,    // E(M(c, x)) reduced to [0, q)
    mont_enter_add,                    // z + M(c, x) mod 2q
    mont_enter_add_reduce_2q_to_q,     // the same reduced to [0, q)
    mont_sub_enter,                    // M(x + 2q - y mod 2q, c)
    mont_sub_enter_reduce_2q_to_q,     // the same reduced to [0, q)
    mont_add,                          // x + y mod 2q
    mont_sub,                          // x - y mod 2q
    mont_add_reduce_2q_to_q,           // x + y mod 2q, reduced to [0, q)
    mont_sub_reduce_2q_to_q,           // x + 2q - y mod 2q, reduced to [0, q)
    reduce_2q_to_q,                    // x reduced to [0, q)
    make_signed,                       // x > c ? x - q : x
    make_unsigned,                     // x < 0 ? x + q : x
    make_unsigned_reduce_2q_to_q,      // (-q, 2q) to [0, q)
    negate_make_unsigned,              // q - x
    get_rounder,                       // x > c (unsigned) ? 1 : 0
    concatenate_make_unsigned,         // ±((x mod 2^13)·2^63 + y) into (0, 2q)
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
