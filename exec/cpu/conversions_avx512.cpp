/*
 * Reduces signed 64-bit values to residues in [0, q) without an integer division: it multiplies by
 * a double reciprocal of q, floors, subtracts quotient times q and corrects once in each
 * direction. Full vectors go first, and a scalar loop with the same arithmetic finishes the last n
 * mod lanes values.
 */
#include "exec/cpu/conversions_avx512.hpp"

#include "exec/cpu/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include <cmath>

#include "exec/cpu/avx512_ops.hpp"
#include "params/conversion_ops.hpp"

VELMORA_AVX512_BEGIN

namespace tamrel::fhe::detail {

void reduce_int64_avx512(const std::int64_t* c, std::uint64_t* out, std::uint64_t q, int n) {
    using namespace avx512;
    // The double quotient estimate is off by at most one for |c| < 2^62 and q >= 2^20; two corrections follow.
    const double inverse = 1.0 / static_cast<double>(q);
    const __m512d vinverse = _mm512_set1_pd(inverse);
    const Vec vq = set1(q);
    int j = 0;
    for (; j + lanes <= n; j += lanes) {
        const Vec v = _mm512_loadu_si512(static_cast<const void*>(c + j));
        const __m512d estimate = _mm512_roundscale_pd(_mm512_mul_pd(_mm512_cvtepi64_pd(v), vinverse),
                                                      _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        // The low 64 bits of the product are enough, because the true difference lies in [-q, 2q)
        // and fits. For c = -1 and q = 1048576 the floor is -1, giving r = 1048575.
        Vec r = sub(v, _mm512_mullo_epi64(_mm512_cvtpd_epi64(estimate), vq));
        r = _mm512_mask_add_epi64(r, _mm512_movepi64_mask(r), r, vq);
        store(out + j, avx512::reduce_once(r, vq));
    }
    for (; j < n; ++j) {
        const auto quotient = static_cast<std::int64_t>(std::floor(static_cast<double>(c[j]) * inverse));
        std::int64_t r = c[j] - quotient * static_cast<std::int64_t>(q);
        if (r < 0) r += static_cast<std::int64_t>(q);
        if (r >= static_cast<std::int64_t>(q)) r -= static_cast<std::int64_t>(q);
        out[j] = static_cast<std::uint64_t>(r);
    }
}

}  // namespace tamrel::fhe::detail

VELMORA_AVX512_END

#endif  // VELMORA_HAVE_AVX512_KERNELS
