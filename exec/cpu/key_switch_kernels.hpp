#pragma once

// The inner product of key switching on one limb: a transformed digit times the two polynomials of its key part,
// summed into the two accumulators in one sweep over the digit.

#include <cstdint>

namespace tamrel::fhe {

/// For j < n, with f = j / tile (tile 1: a full key row; tile = height: a key-layout row tiled over the height):
/// acc0[j] = acc0[j] + M(x[j], w0[f]) and acc1[j] likewise with w1, both mod bound; with accumulate false the
/// products are stored. Lazy [0, bound) in and out (bound = 2q).
void cpu_mont_mult_add_pair(const std::uint64_t* x, const std::uint64_t* w0, const std::uint64_t* w1,
                            std::uint64_t* acc0, std::uint64_t* acc1, std::uint64_t bound, std::uint64_t q,
                            std::uint64_t k, int n, int tile, bool accumulate);

}  // namespace tamrel::fhe
