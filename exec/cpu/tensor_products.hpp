#pragma once

// The tensor product of two ciphertext rows on one RNS limb (ranges and radix as in montgomery.hpp).

#include <cstdint>

namespace tamrel::fhe {

/// o0 = M(a0, b0), o1 = M(a0, b1) + M(a1, b0) mod 2q reduced to [0, q), o2 = M(a1, b1): the words of those row
/// products and that add in turn, for any input words. The outputs alias no input.
void cpu_mont_tensor(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                     const std::uint64_t* b1, std::uint64_t* o0, std::uint64_t* o1, std::uint64_t* o2,
                     std::uint64_t q, std::uint64_t k, int n);

}  // namespace tamrel::fhe
