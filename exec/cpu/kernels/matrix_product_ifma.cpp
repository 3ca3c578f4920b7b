#include "velmora/exec/cpu/kernels/matrix_product_ifma.hpp"

#include "velmora/exec/cpu/kernels/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include <vector>

#include "velmora/exec/cpu/kernels/avx512_ops.hpp"
#include "velmora/params/montgomery_ops.hpp"

VELMORA_AVX512_IFMA_BEGIN

namespace tamrel::fhe::detail {
namespace {

using avx512::lanes;
using avx512::Vec;
using avx512::add;
using avx512::load;
using avx512::set1;
using avx512::store;
using avx512::sub;

// M(a, v) = (P + m·q) / 2^62 for P = a·v is the one word congruent to P·2^-62 in [c, c + q), c = ceil(P / 2^62).
// With a' = a·2^-10 mod q (below 2q) prepared per A word, one 52-bit Montgomery step on v·a' gives r < 2q
// congruent to it; M is then r where r - c < q (unsigned) and r ± q otherwise, which modulo 2q is r + q. So the
// sum takes r, plus q where r is outside, and is brought below 2q once at the end.
//
// Exact where P and v·a' are not multiples of 2^62 and 2^52: then c = floor(P / 2^62) + 1, and the step's
// low-half carry is taken. prepare() makes sure of both by the trailing zeros: at most 35 in an A word, 25 in a B
// word and 25 in a prepared a' (random words fail one time in 2^26; zeros always fail).
struct IfmaProduct {
    using Column = Vec;
    static constexpr int fold_terms = 0;
    static constexpr std::uint64_t a_low_bits = (std::uint64_t{1} << 36) - 1;
    static constexpr std::uint64_t b_low_bits = (std::uint64_t{1} << 26) - 1;
    static constexpr std::uint64_t mask52 = (std::uint64_t{1} << 52) - 1;
    // Each term adds below 3q: n terms below 3nq < 2^64.
    static constexpr int most_terms = 4096;
    Vec zero = _mm512_setzero_si512(), one = set1(1), above = set1(1024), q, two_q, k52, two52;
    avx512::MontConstants mc;
    Vec ladder[14];
    int steps = 0;
    std::uint64_t q_value, k_value;
    const std::uint64_t* a = nullptr;
    std::vector<std::uint64_t>& words;  // a' and its Montgomery factor a'·(-q^-1) mod 2^52, in two runs
    std::size_t count = 0;
    IfmaProduct(std::uint64_t q_word, std::uint64_t k_word, std::vector<std::uint64_t>& scratch)
        : q(set1(q_word)), two_q(set1(2 * q_word)), k52(set1(k_word & mask52)),
          two52(set1((std::uint64_t{1} << 52) % q_word)), mc(q_word, k_word), q_value(q_word), k_value(k_word),
          words(scratch) {}

    bool prepare(const std::uint64_t* a_block, const std::uint64_t* b, int rows, int n) {
        if (n > most_terms) return false;
        const auto un = static_cast<std::size_t>(n);
        const Vec b_low = set1(b_low_bits), a_low = set1(a_low_bits);
        for (std::size_t i = 0; i + lanes <= un * un; i += lanes) {
            const Vec v = load(b + i);
            if ((_mm512_cmpge_epu64_mask(v, two_q) | _mm512_testn_epi64_mask(v, b_low)) != 0) return false;
        }
        for (std::size_t i = un * un - un * un % lanes; i < un * un; ++i) {
            if (b[i] >= 2 * q_value || (b[i] & b_low_bits) == 0) return false;
        }
        a = a_block;
        count = static_cast<std::size_t>(rows) * un;
        if (words.size() < 2 * count) words.resize(2 * count);
        std::uint64_t* reduced = words.data();
        std::size_t i = 0;
        for (; i + lanes <= count; i += lanes) {
            const Vec w = load(a + i);
            if ((_mm512_cmpge_epu64_mask(w, two_q) | _mm512_testn_epi64_mask(w, a_low)) != 0) return false;
            const Vec r = avx512::mont_mult(w, two52, mc);
            if (_mm512_testn_epi64_mask(r, b_low) != 0) return false;
            store(reduced + i, r);
            store(reduced + count + i, _mm512_madd52lo_epu64(zero, r, k52));
        }
        for (; i < count; ++i) {
            if (a[i] >= 2 * q_value || (a[i] & a_low_bits) == 0) return false;
            const std::uint64_t r = tamrel::fhe::mont_mult(a[i], (std::uint64_t{1} << 52) % q_value, q_value, k_value);
            if ((r & b_low_bits) == 0) return false;
            reduced[i] = r;
            reduced[count + i] = (r * (k_value & mask52)) & mask52;
        }
        // Steps of 2q·2^j, largest first, from the first power of two past the sum's bound 3nq.
        steps = 0;
        while ((std::uint64_t{2} << steps) < 3 * static_cast<std::uint64_t>(n)) ++steps;
        for (int j = 0; j < steps; ++j) ladder[j] = set1((2 * q_value) << (steps - 1 - j));
        return true;
    }
    Column column(const std::uint64_t* p) const { return load(p); }
    void term(Vec& acc, Vec v, std::size_t at) const {
        const Vec m = _mm512_madd52lo_epu64(zero, v, set1(words[count + at]));
        const Vec r = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(one, v, set1(words[at])), m, q);
        // c = floor(P / 2^52 + 1024) >> 10.
        const Vec lowest = _mm512_srli_epi64(_mm512_madd52hi_epu64(above, v, set1(a[at])), 10);
        const __mmask8 outside = _mm512_cmpge_epu64_mask(sub(r, lowest), q);
        const Vec s = add(acc, r);
        acc = _mm512_mask_add_epi64(s, outside, s, q);
    }
    Vec fold(Vec s) const { return s; }
    Vec finish(Vec s) const {
        for (int j = 0; j < steps; ++j) s = _mm512_min_epu64(s, sub(s, ladder[j]));
        return s;
    }
};

#include "velmora/exec/cpu/kernels/matrix_product_tiles.hpp"

}  // namespace

bool mont_mat_mul_block_ifma(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::uint64_t q,
                             std::uint64_t k, int rows, int n) {
    thread_local std::vector<std::uint64_t> scratch;
    IfmaProduct arith(q, k, scratch);
    return product_block(arith, a, b, out, q, k, rows, n);
}

}  // namespace tamrel::fhe::detail

VELMORA_AVX512_END

#endif  // VELMORA_HAVE_AVX512_KERNELS
