#pragma once

// Eight-lane twins of the scalar residue arithmetic (params/montgomery_ops.hpp). Internal to the *_avx512.cpp
// files, which include it after TAMREL_AVX512_BEGIN so that every function here is compiled for AVX-512.
// Each function gives the scalar word for lanes within its stated input range; callers fall back to the
// scalar code for vectors outside it.

#include <immintrin.h>

#include <cstdint>

#if defined(__clang__)
#define TAMREL_AVX512_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512dq,avx512vl,avx512bw\"))), apply_to = function)")
#define TAMREL_AVX512_END _Pragma("clang attribute pop")
#else
// GCC 12 reports the undefined pass-through operands inside its own AVX-512 intrinsics as maybe-uninitialized
// (fixed in GCC 13); the warning is silenced for these files only.
#define TAMREL_AVX512_BEGIN                                                                          \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512dq,avx512vl,avx512bw\")")          \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define TAMREL_AVX512_END _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")
#endif

TAMREL_AVX512_BEGIN

namespace tamrel::fhe::detail::avx512 {

using Vec = __m512i;
inline constexpr int lanes = 8;

inline Vec set1(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
inline Vec load(const std::uint64_t* p) { return _mm512_loadu_si512(static_cast<const void*>(p)); }
inline void store(std::uint64_t* p, Vec v) { _mm512_storeu_si512(static_cast<void*>(p), v); }
inline Vec add(Vec a, Vec b) { return _mm512_add_epi64(a, b); }
inline Vec sub(Vec a, Vec b) { return _mm512_sub_epi64(a, b); }

/// Lanes with bit 62 or 63 set: outside the range the vector products accept.
inline __mmask8 out_of_range(Vec v) { return _mm512_test_epi64_mask(v, set1(0xC000000000000000ULL)); }

/// s >= bound (signed) ? s - bound : s.
inline Vec reduce_once(Vec s, Vec bound) {
    return _mm512_mask_sub_epi64(s, _mm512_cmpge_epi64_mask(s, bound), s, bound);
}
inline Vec add_lazy(Vec a, Vec b, Vec bound) { return reduce_once(add(a, b), bound); }
/// a - b, plus bound when negative.
inline Vec sub_lazy(Vec a, Vec b, Vec bound) {
    const Vec s = sub(a, b);
    return _mm512_mask_add_epi64(s, _mm512_movepi64_mask(s), s, bound);
}
inline Vec sub_offset_lazy(Vec a, Vec b, Vec bound) { return reduce_once(sub(add(a, bound), b), bound); }

/// The constants of one prime for the vector Montgomery product.
struct MontConstants {
    Vec q;       // q
    Vec q_high;  // q >> 32
    Vec k;       // -q^-1 mod 2^62
    Vec mask;    // 2^62 - 1
    Vec one;
    MontConstants(std::uint64_t q_value, std::uint64_t k_value)
        : q(set1(q_value)), q_high(set1(q_value >> 32)), k(set1(k_value)), mask(set1((std::uint64_t{1} << 62) - 1)),
          one(set1(1)) {}
};

/// floor(a·b / 2^62) for 0 <= a, b < 2^62; a_high and b_high are a >> 32 and b >> 32.
inline Vec mul_high62(Vec a, Vec a_high, Vec b, Vec b_high) {
    const Vec p00 = _mm512_mul_epu32(a, b);
    const Vec p01 = _mm512_mul_epu32(a, b_high);
    const Vec p10 = _mm512_mul_epu32(a_high, b);
    const Vec p11 = _mm512_mul_epu32(a_high, b_high);
    const Vec mid = add(add(p01, p10), _mm512_srli_epi64(p00, 32));
    return add(_mm512_slli_epi64(p11, 2), _mm512_srli_epi64(mid, 30));
}

/// Completes M from floor(P / 2^62) and m = (k·P) mod 2^62: since the low 62 bits of P + m·q vanish,
/// (P + m·q) >> 62 is the sum of both high parts plus a carry exactly when m is not zero.
inline Vec mont_finish(Vec p_high, Vec m, const MontConstants& c) {
    const Vec r = add(p_high, mul_high62(m, _mm512_srli_epi64(m, 32), c.q, c.q_high));
    return _mm512_mask_add_epi64(r, _mm512_test_epi64_mask(m, m), r, c.one);
}

/// M(a, b) for 0 <= a, b < 2^62. Sets m to (k·a·b) mod 2^62.
inline Vec mont_mul(Vec a, Vec b, const MontConstants& c, Vec& m) {
    const Vec a_high = _mm512_srli_epi64(a, 32);
    const Vec b_high = _mm512_srli_epi64(b, 32);
    const Vec p00 = _mm512_mul_epu32(a, b);
    const Vec p01 = _mm512_mul_epu32(a, b_high);
    const Vec p10 = _mm512_mul_epu32(a_high, b);
    const Vec p11 = _mm512_mul_epu32(a_high, b_high);
    const Vec cross = add(p01, p10);
    const Vec low = add(p00, _mm512_slli_epi64(cross, 32));
    const Vec p_high = add(_mm512_slli_epi64(p11, 2), _mm512_srli_epi64(add(cross, _mm512_srli_epi64(p00, 32)), 30));
    m = _mm512_and_si512(_mm512_mullo_epi64(low, c.k), c.mask);
    return mont_finish(p_high, m, c);
}

inline Vec mont_mul(Vec a, Vec b, const MontConstants& c) {
    Vec m;
    return mont_mul(a, b, c, m);
}

/// M(x, b) for signed x with |x| < 2^62 and 0 <= b < 2^62. For x = -a: M(x, b) = (m' != 0 ? q : 0) - M(a, b),
/// m' the Montgomery factor of a·b, because the exact product's factor is then 2^62 - m' (or 0).
inline Vec mont_mul_signed(Vec x, Vec b, const MontConstants& c) {
    const __mmask8 negative = _mm512_movepi64_mask(x);
    Vec m;
    const Vec r = mont_mul(_mm512_abs_epi64(x), b, c, m);
    const Vec flipped = sub(_mm512_maskz_mov_epi64(_mm512_test_epi64_mask(m, m), c.q), r);
    return _mm512_mask_mov_epi64(r, negative, flipped);
}

/// Lanes whose signed value is outside (-2^62, 2^62).
inline __mmask8 signed_out_of_range(Vec x) { return out_of_range(_mm512_abs_epi64(x)); }

/// A fixed multiplier w < 2^62 prepared for products w·v: w, w >> 32 and k·w mod 2^64.
struct FixedFactor {
    Vec w;
    Vec w_high;
    Vec wk;
    FixedFactor(std::uint64_t w_value, std::uint64_t k_value)
        : w(set1(w_value)), w_high(set1(w_value >> 32)), wk(set1(w_value * k_value)) {}
    FixedFactor(Vec w_vec, Vec k_vec)
        : w(w_vec), w_high(_mm512_srli_epi64(w_vec, 32)), wk(_mm512_mullo_epi64(w_vec, k_vec)) {}
};

/// M(w, v) for 0 <= v < 2^62 with a prepared factor; m = (k·w·v) mod 2^62 comes straight from v.
inline Vec mont_mul_fixed(Vec v, const FixedFactor& f, const MontConstants& c, Vec& m) {
    const Vec p_high = mul_high62(v, _mm512_srli_epi64(v, 32), f.w, f.w_high);
    m = _mm512_and_si512(_mm512_mullo_epi64(v, f.wk), c.mask);
    return mont_finish(p_high, m, c);
}

inline Vec mont_mul_fixed(Vec v, const FixedFactor& f, const MontConstants& c) {
    Vec m;
    return mont_mul_fixed(v, f, c, m);
}

/// M(w, x) for signed x with |x| < 2^62.
inline Vec mont_mul_fixed_signed(Vec x, const FixedFactor& f, const MontConstants& c) {
    const __mmask8 negative = _mm512_movepi64_mask(x);
    Vec m;
    const Vec r = mont_mul_fixed(_mm512_abs_epi64(x), f, c, m);
    const Vec flipped = sub(_mm512_maskz_mov_epi64(_mm512_test_epi64_mask(m, m), c.q), r);
    return _mm512_mask_mov_epi64(r, negative, flipped);
}

/// E(v) = M(v, 1) for signed v with |v| < 2^62.
inline Vec mont_exit_signed(Vec v, const MontConstants& c) {
    const __mmask8 negative = _mm512_movepi64_mask(v);
    const Vec a = _mm512_abs_epi64(v);
    const Vec m = _mm512_and_si512(_mm512_mullo_epi64(a, c.k), c.mask);
    const Vec r = mont_finish(_mm512_srli_epi64(a, 62), m, c);
    const Vec flipped = sub(_mm512_maskz_mov_epi64(_mm512_test_epi64_mask(m, m), c.q), r);
    return _mm512_mask_mov_epi64(r, negative, flipped);
}

}  // namespace tamrel::fhe::detail::avx512

TAMREL_AVX512_END
