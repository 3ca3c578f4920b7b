#include "exec/cpu/ntt_avx512.hpp"

#include "exec/cpu/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include "exec/cpu/avx512_ops.hpp"
#include "params/montgomery_ops.hpp"

// For q < 2^50 the lazy words (below 2q < 2^51) fit the 52-bit multiply-add lanes. M(w, v), the word in
// [P/2^62, P/2^62 + q) congruent to P·2^-62 with P = w·v, is found as r = P·2^-62 mod q by one 52-bit
// Montgomery reduction of v·w', w' = w·2^-10 mod q, and then r itself when r >= P/2^62, else r + q. P/2^62 is
// below q/1024, so the second case is rare and is resolved exactly where it can occur.

VELMORA_AVX512_IFMA_BEGIN

namespace tamrel::fhe::detail {
namespace {

using namespace avx512;

struct Prime {
    Vec bound;
    Vec q_vec;
    Vec k52;          // -q^-1 mod 2^52
    Vec two42;        // 2^42 mod q: turns a twiddle vector w into w·2^-10 by one reduction
    Vec zero = _mm512_setzero_si512();
    Vec one = set1(1);
    Vec low10 = set1(1023);
    std::uint64_t k;
    std::uint64_t q;
    std::uint64_t bound_value;
    std::uint64_t two52;  // 2^52 mod q
    Prime(std::uint64_t bound_word, std::uint64_t q_word, std::uint64_t k_value)
        : bound(set1(bound_word)),
          q_vec(set1(q_word)),
          k52(set1(k_value & ((std::uint64_t{1} << 52) - 1))),
          two42(set1((std::uint64_t{1} << 42) % q_word)),
          k(k_value),
          q(q_word),
          bound_value(bound_word),
          two52((std::uint64_t{1} << 52) % q_word) {}
};

struct Factor {
    Vec w;        // the twiddle
    Vec reduced;  // w·2^-10 mod q, lazy
};

// a·b·2^-52 mod q in [0, 2q) for a, b < 2q: t + m·q has 52 zero low bits, m = -t·q^-1 mod 2^52, and the low
// halves of t and m·q add up to 0 or 2^52, the latter exactly when t's low half is not zero.
inline Vec reduce52(Vec a, Vec b, const Prime& p) {
    const Vec t_low = _mm512_madd52lo_epu64(p.zero, a, b);
    const Vec t_high = _mm512_madd52hi_epu64(p.zero, a, b);
    const Vec m = _mm512_madd52lo_epu64(p.zero, t_low, p.k52);
    const Vec r = _mm512_madd52hi_epu64(t_high, m, p.q_vec);
    return _mm512_mask_add_epi64(r, _mm512_test_epi64_mask(t_low, t_low), r, p.one);
}

inline Vec multiply(Vec v, Vec w, Vec reduced, const Prime& p) {
    const Vec r = avx512::reduce_once(reduce52(v, reduced, p), p.q_vec);
    const Vec p_high = _mm512_madd52hi_epu64(p.zero, v, w);  // floor(P / 2^52)
    const Vec h = _mm512_srli_epi64(p_high, 10);              // floor(P / 2^62)
    const __mmask8 near = _mm512_cmple_epu64_mask(r, h);
    if (near == 0) return r;
    // r < P/2^62 exactly when r < floor(P/2^62), or r equals it and P has bits below 2^62.
    const Vec p_low = _mm512_madd52lo_epu64(p.zero, v, w);
    const __mmask8 below = _mm512_test_epi64_mask(_mm512_or_si512(p_low, _mm512_and_si512(p_high, p.low10)),
                                                  _mm512_or_si512(p_low, _mm512_and_si512(p_high, p.low10)));
    const __mmask8 adjust = _mm512_cmplt_epu64_mask(r, h) | (_mm512_cmpeq_epu64_mask(r, h) & below);
    return _mm512_mask_add_epi64(r, adjust, r, p.q_vec);
}

inline Factor make_factor(const Prime& p, std::uint64_t w) {
    return {set1(w), set1(tamrel::fhe::mont_mult(w, p.two52, p.q, p.k))};
}
inline Vec mul_fixed(const Prime& p, Vec v, const Factor& f) { return multiply(v, f.w, f.reduced, p); }
inline Vec mul_lanes(const Prime& p, Vec w, Vec v) { return multiply(v, w, reduce52(w, p.two42, p), p); }

#include "exec/cpu/ntt_avx512_passes.hpp"

}  // namespace

void ntt_avx512_ifma(std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound, std::uint64_t q,
                     std::uint64_t k, int n) {
    forward_transform(x, twiddles, n, Prime(bound, q, k));
}

void intt_avx512_ifma(std::uint64_t* x, const std::uint64_t* inverse_twiddles, std::uint64_t bound, std::uint64_t q,
                      std::uint64_t k, int n) {
    inverse_transform(x, inverse_twiddles, n, Prime(bound, q, k));
}

void unit_ntt_avx512_ifma(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle,
                          std::uint64_t bound, std::uint64_t q, std::uint64_t k, int half, int groups) {
    forward_radix2(in, out, twiddle, half, groups, Prime(bound, q, k));
}

void unit_intt_avx512_ifma(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle,
                           std::uint64_t bound, std::uint64_t q, std::uint64_t k, int half, int groups) {
    inverse_radix2(in, out, twiddle, half, groups, Prime(bound, q, k));
}

void split_ntt_avx512_ifma(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle,
                     std::uint64_t bound, std::uint64_t q, std::uint64_t k, int distance, int count) {
    split_radix2<true>(in, out, twiddle, distance, count, Prime(bound, q, k));
}

void split_intt_avx512_ifma(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle,
                      std::uint64_t bound, std::uint64_t q, std::uint64_t k, int distance, int count) {
    split_radix2<false>(in, out, twiddle, distance, count, Prime(bound, q, k));
}

}  // namespace tamrel::fhe::detail

VELMORA_AVX512_END

#endif  // VELMORA_HAVE_AVX512_KERNELS
