#include "exec/cpu/ntt_avx512.hpp"

#include "exec/cpu/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include "exec/cpu/avx512_ops.hpp"
#include "params/montgomery_ops.hpp"

// For q < 2^50 the lazy words (below 2q < 2^51) fit the 52-bit multiply-add lanes. M(w, v), the word in
// [P/2^62, P/2^62 + q) congruent to P·2^-62 with P = w·v, is found as r = P·2^-62 mod q by one 52-bit
// Montgomery reduction of v·w', w' = w·2^-10 mod q, and then r itself when r >= P/2^62, else r + q. P/2^62 is
// at most h_max = (2q - 1)^2 / 2^62 (below q/256), so lanes with r > h_max are done; the rare others, and lanes
// whose Montgomery factor is zero (where the carry below is not taken), are redone by the scalar product.

VELMORA_AVX512_IFMA_BEGIN

namespace tamrel::fhe::detail {
namespace {

using namespace avx512;

struct Prime {
    Vec bound;
    Vec q_vec;
    Vec k52;          // -q^-1 mod 2^52
    Vec two42;        // 2^42 mod q: turns a twiddle vector w into w·2^-10 by one reduction
    Vec two42k;       // two42·k52 mod 2^52: that reduction's factor straight from w
    Vec h_max;        // (2q - 1)^2 / 2^62: no lane above it needs the extra q
    Vec zero = _mm512_setzero_si512();
    Vec one = set1(1);
    std::uint64_t k;
    std::uint64_t q;
    std::uint64_t bound_value;
    std::uint64_t k52_value;
    std::uint64_t two52;  // 2^52 mod q
    Prime(std::uint64_t bound_word, std::uint64_t q_word, std::uint64_t k_value)
        : bound(set1(bound_word)),
          q_vec(set1(q_word)),
          k52(set1(k_value & mask52)),
          two42(set1((std::uint64_t{1} << 42) % q_word)),
          two42k(set1((((std::uint64_t{1} << 42) % q_word) * k_value) & mask52)),
          h_max(set1(static_cast<std::uint64_t>(
              (static_cast<unsigned __int128>(2 * q_word - 1) * (2 * q_word - 1)) >> 62))),
          k(k_value),
          q(q_word),
          bound_value(bound_word),
          k52_value(k_value & mask52),
          two52((std::uint64_t{1} << 52) % q_word) {}
    static constexpr std::uint64_t mask52 = (std::uint64_t{1} << 52) - 1;
};

struct Factor {
    Vec w;        // the twiddle
    Vec reduced;  // w·2^-10 mod q, lazy
    Vec factor;   // reduced·k52 mod 2^52: the Montgomery factor of v·reduced is v·factor mod 2^52
};

// The scalar product for the lanes in `redo`.
[[gnu::noinline]] Vec redo_lanes(Vec r, __mmask8 redo, Vec v, Vec w, const Prime& p) {
    alignas(64) std::uint64_t rs[lanes], vs[lanes], ws[lanes];
    _mm512_store_si512(static_cast<void*>(rs), r);
    _mm512_store_si512(static_cast<void*>(vs), v);
    _mm512_store_si512(static_cast<void*>(ws), w);
    for (int i = 0; i < lanes; ++i) {
        if ((redo >> i) & 1) rs[i] = tamrel::fhe::mont_mult(ws[i], vs[i], p.q, p.k);
    }
    return _mm512_load_si512(static_cast<const void*>(rs));
}

// v·reduced·2^-52 reduced to [0, q): t = v·reduced, m = t·k52 mod 2^52 = v·factor mod 2^52; t + m·q has 52
// zero low bits and its low halves carry exactly when m is not zero (the carry is added up front: p.one).
// Returns r; `redo` gets the lanes the fast path cannot decide.
inline Vec multiply(Vec v, const Factor& f, const Prime& p, __mmask8& redo) {
    const Vec m = _mm512_madd52lo_epu64(p.zero, v, f.factor);
    const Vec t_high = _mm512_madd52hi_epu64(p.one, v, f.reduced);
    const Vec r = avx512::reduce_once(_mm512_madd52hi_epu64(t_high, m, p.q_vec), p.q_vec);
    redo = _mm512_cmple_epu64_mask(r, p.h_max) | _mm512_testn_epi64_mask(m, m);
    return r;
}

inline Factor make_factor(const Prime& p, std::uint64_t w) {
    const std::uint64_t reduced = tamrel::fhe::mont_mult(w, p.two52, p.q, p.k);
    return {set1(w), set1(reduced), set1((reduced * p.k52_value) & Prime::mask52)};
}

inline Vec mul_fixed(const Prime& p, Vec v, const Factor& f) {
    __mmask8 redo;
    const Vec r = multiply(v, f, p, redo);
    if (redo == 0) [[likely]] return r;
    return redo_lanes(r, redo, v, f.w, p);
}

inline Vec mul_lanes(const Prime& p, Vec w, Vec v) {
    // w·2^-10 = w·2^42·2^-52, by the same reduction (off by one where its factor is zero: redone below).
    const Vec m = _mm512_madd52lo_epu64(p.zero, w, p.two42k);
    const Vec reduced = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(p.one, w, p.two42), m, p.q_vec);
    const Factor f{w, reduced, _mm512_madd52lo_epu64(p.zero, reduced, p.k52)};
    __mmask8 redo;
    const Vec r = multiply(v, f, p, redo);
    redo |= _mm512_testn_epi64_mask(m, m);
    if (redo == 0) [[likely]] return r;
    return redo_lanes(r, redo, v, w, p);
}

#include "exec/cpu/ntt_avx512_passes.hpp"

}  // namespace

void ntt_avx512_ifma(const std::uint64_t* src, std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound,
                     std::uint64_t q, std::uint64_t k, int n) {
    forward_transform(src, x, twiddles, n, Prime(bound, q, k));
}

void intt_avx512_ifma(const std::uint64_t* src, std::uint64_t* x, const std::uint64_t* inverse_twiddles,
                      std::uint64_t bound, std::uint64_t q, std::uint64_t k, int n) {
    inverse_transform(src, x, inverse_twiddles, n, Prime(bound, q, k));
}

void ntt_block_avx512_ifma(std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound, std::uint64_t q,
                      std::uint64_t k, int n, int offset, int half) {
    forward_range(x, x, twiddles, n, offset, half, Prime(bound, q, k));
}

void intt_block_avx512_ifma(std::uint64_t* x, const std::uint64_t* inverse_twiddles, std::uint64_t bound,
                       std::uint64_t q, std::uint64_t k, int n, int offset, int length) {
    inverse_range(x, x, inverse_twiddles, n, offset, length, Prime(bound, q, k));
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
