#include "exec/cpu/ntt_avx512.hpp"

#include "exec/cpu/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include "exec/cpu/avx512_ops.hpp"
#include "params/montgomery_ops.hpp"

VELMORA_AVX512_BEGIN

namespace tamrel::fhe::detail {
namespace {

using namespace avx512;

#include "exec/cpu/ntt_avx512_spreads.hpp"

// Moduli below 2^61, operands below 2^62: the Montgomery product from 32-bit partial products.
struct Prime {
    MontConstants mc;
    Vec bound;
    std::uint64_t k;
    std::uint64_t q;
    std::uint64_t bound_value;
    static constexpr bool lazy_inputs = false;  // the 62-bit product's word depends on the input word itself
    Prime(std::uint64_t bound_word, std::uint64_t q_word, std::uint64_t k_value)
        : mc(q_word, k_value), bound(set1(bound_word)), k(k_value), q(q_word), bound_value(bound_word) {}
};

// A twiddle w prepared for M(w, v) = v·a - q·floor(v·c / 2^62), c = w·k mod 2^62 and a = (w + c·q) / 2^62: with
// v·c = m + 2^62·j, m being the Montgomery factor, w·v + m·q = v·(w + c·q) - 2^62·j·q, and c·q = -w mod 2^62. The
// result is below 2q, so both products are needed modulo 2^64 only: one high product in place of two.
struct Factor {
    Vec c;
    Vec c_high;
    Vec c_high_four;
    Vec a;
};
inline Factor make_factor(const Prime& p, std::uint64_t w) {
    const std::uint64_t c = (w * p.k) & montgomery_mask;
    const auto a = static_cast<std::uint64_t>((static_cast<unsigned __int128>(c) * p.q + w) >> montgomery_bits);
    return {set1(c), set1(c >> 32), set1((c >> 32) << 2), set1(a)};
}
// v < 2^62: floor(v·c / 2^62) from the 32-bit partial products, whose middle sum stays below 2^64.
inline Vec mul_fixed(const Prime& p, Vec v, const Factor& w) {
    const Vec v_high = high32(v);
    const Vec middle = add(add(_mm512_mul_epu32(v, w.c_high), _mm512_mul_epu32(v_high, w.c)),
                           shift_right32(_mm512_mul_epu32(v, w.c)));
    const Vec j = add(_mm512_mul_epu32(v_high, w.c_high_four), _mm512_srli_epi64(middle, 30));
    return sub(_mm512_mullo_epi64(v, w.a), _mm512_mullo_epi64(j, p.mc.q));
}
inline Vec mul_lanes(const Prime& p, Vec w, Vec v) { return mont_mult(w, v, p.mc); }

// Prepared twiddles would hold four vectors each; they are made one by one from the words.
struct FactorRow {
    const std::uint64_t* w;
};
inline FactorRow prepare_row(const Prime&, const std::uint64_t* t) { return {t}; }
inline Factor factor_at(const Prime& p, const FactorRow& row, int l) { return make_factor(p, row.w[l]); }

// Every product here is exact: the fast forms are the exact ones and the checks always pass.
using Checks = int;
inline Checks all_checks() { return 0; }
inline bool passed(Checks) { return true; }
inline Vec mul_fixed_fast(const Prime& p, Vec v, const Factor& w, Checks&) { return mul_fixed(p, v, w); }
inline Vec mul_lanes_fast(const Prime& p, Vec w, Vec v, Checks&) { return mul_lanes(p, w, v); }

// Lane twiddles need no preparation here.
using LaneFactor = Vec;
template <class Spread>
inline LaneFactor lane_factor(const Prime&, const std::uint64_t* t, const Spread& spread) {
    return spread(t);
}
inline Vec mul_lane_factor_fast(const Prime& p, const LaneFactor& w, Vec v, Checks&) { return mul_lanes(p, w, v); }

#include "exec/cpu/ntt_avx512_passes.hpp"

}  // namespace

void ntt_avx512(const std::uint64_t* src, std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound,
                std::uint64_t q, std::uint64_t k, int n, int /*log_n*/) {
    forward_transform(src, x, twiddles, n, Prime(bound, q, k));
}

void intt_avx512(const std::uint64_t* src, std::uint64_t* x, const std::uint64_t* inverse_twiddles,
                 std::uint64_t bound, std::uint64_t q, std::uint64_t k, int n, int /*log_n*/) {
    inverse_transform(src, x, inverse_twiddles, n, Prime(bound, q, k));
}

void ntt_block_avx512(std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound, std::uint64_t q,
                      std::uint64_t k, int n, int offset, int half) {
    forward_range(x, x, twiddles, n, offset, half, Prime(bound, q, k));
}

void intt_block_avx512(std::uint64_t* x, const std::uint64_t* inverse_twiddles, std::uint64_t bound,
                       std::uint64_t q, std::uint64_t k, int n, int offset, int length) {
    inverse_range(x, x, inverse_twiddles, n, offset, length, Prime(bound, q, k));
}

void unit_ntt_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle, std::uint64_t bound,
                     std::uint64_t q, std::uint64_t k, int half, int groups) {
    forward_radix2(in, out, twiddle, half, groups, Prime(bound, q, k));
}

void unit_intt_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle, std::uint64_t bound,
                      std::uint64_t q, std::uint64_t k, int half, int groups) {
    inverse_radix2(in, out, twiddle, half, groups, Prime(bound, q, k));
}

void split_ntt_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle,
                     std::uint64_t bound, std::uint64_t q, std::uint64_t k, int distance, int count) {
    split_radix2<true>(in, out, twiddle, distance, count, Prime(bound, q, k));
}

void split_intt_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle,
                      std::uint64_t bound, std::uint64_t q, std::uint64_t k, int distance, int count) {
    split_radix2<false>(in, out, twiddle, distance, count, Prime(bound, q, k));
}

void split_ntt_pair_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* first,
                           const std::uint64_t* second, std::uint64_t bound, std::uint64_t q, std::uint64_t k,
                           int quarter, int count) {
    split_radix4<true>(in, out, first, second, quarter, count, Prime(bound, q, k));
}

void split_intt_pair_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* first,
                            const std::uint64_t* second, std::uint64_t bound, std::uint64_t q, std::uint64_t k,
                            int quarter, int count) {
    split_radix4<false>(in, out, first, second, quarter, count, Prime(bound, q, k));
}

}  // namespace tamrel::fhe::detail

VELMORA_AVX512_END

#endif  // VELMORA_HAVE_AVX512_KERNELS
