#pragma once

// AVX-512 bodies of the conversion kernels (conversions_avx512.cpp). Internal.

#include <cstdint>

namespace tamrel::fhe::detail {

/// out[j] = c[j] mod q in [0, q) for |c[j]| < 2^62 and 2^20 <= q < 2^62.
void reduce_int64_avx512(const std::int64_t* c, std::uint64_t* out, std::uint64_t q, int n);

}  // namespace tamrel::fhe::detail
