#include "exec/cpu/ntt_avx512.hpp"

#include "exec/cpu/cpu_features.hpp"

#if TAMREL_HAVE_AVX512_KERNELS

#include "exec/cpu/avx512_ops.hpp"

// Every butterfly here has the inputs and twiddle of the same butterfly in the stage-by-stage order, so the
// words equal the portable ones; only the order of independent butterflies changes. Two stages are fused
// where both have at least eight pairs per group (one load and store for two stages), the last three forward
// stages (and the first three inverse ones) are done in registers on sixteen words at a time, and rows longer
// than a block run their small-span stages block by block while the block sits in the L1 cache.

TAMREL_AVX512_BEGIN

namespace tamrel::fhe::detail {
namespace {

using namespace avx512;

constexpr int block_words = 1 << 11;

struct Prime {
    MontConstants mc;
    Vec bound;
    std::uint64_t k;
    Prime(std::uint64_t bound_value, std::uint64_t q, std::uint64_t k_value)
        : mc(q, k_value), bound(set1(bound_value)), k(k_value) {}
};

inline void forward_butterfly(Vec& u, Vec& v, const FixedFactor& w, const Prime& p) {
    const Vec t = mont_mul_fixed(v, w, p.mc);
    const Vec a = u;
    u = add_lazy(a, t, p.bound);
    v = sub_lazy(a, t, p.bound);
}

inline void forward_butterfly_lanes(Vec& u, Vec& v, Vec w, const Prime& p) {
    const Vec t = mont_mul(w, v, p.mc);
    const Vec a = u;
    u = add_lazy(a, t, p.bound);
    v = sub_lazy(a, t, p.bound);
}

inline void inverse_butterfly(Vec& u, Vec& v, const FixedFactor& w, const Prime& p) {
    const Vec a = u;
    const Vec b = v;
    u = add_lazy(a, b, p.bound);
    v = mont_mul_fixed(sub_lazy(a, b, p.bound), w, p.mc);
}

inline void inverse_butterfly_lanes(Vec& u, Vec& v, Vec w, const Prime& p) {
    const Vec a = u;
    const Vec b = v;
    u = add_lazy(a, b, p.bound);
    v = mont_mul(w, sub_lazy(a, b, p.bound), p.mc);
}

inline Vec index(long long a, long long b, long long c, long long d, long long e, long long f, long long g,
                 long long h) {
    return _mm512_set_epi64(h, g, f, e, d, c, b, a);
}

// [t0 x4, t1 x4] and [t0 x2, t1 x2, t2 x2, t3 x2] from consecutive twiddles.
inline Vec twiddles_by_four(const std::uint64_t* t) {
    const Vec pair = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    return _mm512_permutexvar_epi64(index(0, 0, 0, 0, 1, 1, 1, 1), pair);
}
inline Vec twiddles_by_two(const std::uint64_t* t) {
    const Vec quad = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)));
    return _mm512_permutexvar_epi64(index(0, 0, 1, 1, 2, 2, 3, 3), quad);
}

// One stage over whole groups of 2·half words (half >= 8); twiddle[j] for group j.
void forward_radix2(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle, int half, int groups,
                    const Prime& p) {
    for (int j = 0; j < groups; ++j) {
        const FixedFactor w(twiddle[j], p.k);
        const std::size_t g = static_cast<std::size_t>(j) * 2 * static_cast<std::size_t>(half);
        for (int i = 0; i < half; i += lanes) {
            Vec u = load(in + g + i);
            Vec v = load(in + g + i + half);
            forward_butterfly(u, v, w, p);
            store(out + g + i, u);
            store(out + g + i + half, v);
        }
    }
}

void inverse_radix2(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle, int half, int groups,
                    const Prime& p) {
    for (int j = 0; j < groups; ++j) {
        const FixedFactor w(twiddle[j], p.k);
        const std::size_t g = static_cast<std::size_t>(j) * 2 * static_cast<std::size_t>(half);
        for (int i = 0; i < half; i += lanes) {
            Vec u = load(in + g + i);
            Vec v = load(in + g + i + half);
            inverse_butterfly(u, v, w, p);
            store(out + g + i, u);
            store(out + g + i + half, v);
        }
    }
}

// Forward stages of half spans h and h/2 (h >= 16) over `groups` groups of 2h words. first: twiddles of the
// h stage from the first group; second: twiddles of the h/2 stage from the first group's first half.
void forward_radix4(std::uint64_t* x, const std::uint64_t* first, const std::uint64_t* second, int h, int groups,
                    const Prime& p) {
    const int quarter = h / 2;
    for (int j = 0; j < groups; ++j) {
        const FixedFactor wa(first[j], p.k);
        const FixedFactor wb0(second[2 * j], p.k);
        const FixedFactor wb1(second[2 * j + 1], p.k);
        std::uint64_t* g = x + static_cast<std::size_t>(j) * 2 * static_cast<std::size_t>(h);
        for (int i = 0; i < quarter; i += lanes) {
            Vec x0 = load(g + i);
            Vec x1 = load(g + i + quarter);
            Vec x2 = load(g + i + h);
            Vec x3 = load(g + i + h + quarter);
            forward_butterfly(x0, x2, wa, p);
            forward_butterfly(x1, x3, wa, p);
            forward_butterfly(x0, x1, wb0, p);
            forward_butterfly(x2, x3, wb1, p);
            store(g + i, x0);
            store(g + i + quarter, x1);
            store(g + i + h, x2);
            store(g + i + h + quarter, x3);
        }
    }
}

// Inverse stages of half spans h and 2h (h >= 8) over `groups` groups of 4h words. first: twiddles of the h
// stage from the first group's first half; second: twiddles of the 2h stage from the first group.
void inverse_radix4(std::uint64_t* x, const std::uint64_t* first, const std::uint64_t* second, int h, int groups,
                    const Prime& p) {
    for (int j = 0; j < groups; ++j) {
        const FixedFactor wa0(first[2 * j], p.k);
        const FixedFactor wa1(first[2 * j + 1], p.k);
        const FixedFactor wb(second[j], p.k);
        std::uint64_t* g = x + static_cast<std::size_t>(j) * 4 * static_cast<std::size_t>(h);
        for (int i = 0; i < h; i += lanes) {
            Vec x0 = load(g + i);
            Vec x1 = load(g + i + h);
            Vec x2 = load(g + i + 2 * h);
            Vec x3 = load(g + i + 3 * h);
            inverse_butterfly(x0, x1, wa0, p);
            inverse_butterfly(x2, x3, wa1, p);
            inverse_butterfly(x0, x2, wb, p);
            inverse_butterfly(x1, x3, wb, p);
            store(g + i, x0);
            store(g + i + h, x1);
            store(g + i + 2 * h, x2);
            store(g + i + 3 * h, x3);
        }
    }
}

// The forward stages of half spans 4, 2 and 1 over `len` words (a multiple of 16) starting at group-of-8
// index g8 of the row; t4, t2, t1 are the stages' twiddle rows (entry j for group j of the stage).
void forward_last_three(std::uint64_t* x, int len, const std::uint64_t* t4, const std::uint64_t* t2,
                        const std::uint64_t* t1, const Prime& p) {
    const Vec low_halves = index(0, 1, 2, 3, 8, 9, 10, 11);
    const Vec high_halves = index(4, 5, 6, 7, 12, 13, 14, 15);
    const Vec low_pairs = index(0, 1, 8, 9, 4, 5, 12, 13);
    const Vec high_pairs = index(2, 3, 10, 11, 6, 7, 14, 15);
    const Vec out_a = index(0, 8, 1, 9, 2, 10, 3, 11);
    const Vec out_b = index(4, 12, 5, 13, 6, 14, 7, 15);
    for (int i = 0; i < len; i += 2 * lanes) {
        const Vec a = load(x + i);
        const Vec b = load(x + i + lanes);
        Vec u = _mm512_permutex2var_epi64(a, low_halves, b);
        Vec v = _mm512_permutex2var_epi64(a, high_halves, b);
        forward_butterfly_lanes(u, v, twiddles_by_four(t4 + i / 8), p);
        Vec u2 = _mm512_permutex2var_epi64(u, low_pairs, v);
        Vec v2 = _mm512_permutex2var_epi64(u, high_pairs, v);
        forward_butterfly_lanes(u2, v2, twiddles_by_two(t2 + i / 4), p);
        Vec u1 = _mm512_unpacklo_epi64(u2, v2);
        Vec v1 = _mm512_unpackhi_epi64(u2, v2);
        forward_butterfly_lanes(u1, v1, load(t1 + i / 2), p);
        store(x + i, _mm512_permutex2var_epi64(u1, out_a, v1));
        store(x + i + lanes, _mm512_permutex2var_epi64(u1, out_b, v1));
    }
}

// The inverse stages of half spans 1, 2 and 4 over `len` words (a multiple of 16).
void inverse_first_three(std::uint64_t* x, int len, const std::uint64_t* t1, const std::uint64_t* t2,
                         const std::uint64_t* t4, const Prime& p) {
    const Vec evens = index(0, 2, 4, 6, 8, 10, 12, 14);
    const Vec odds = index(1, 3, 5, 7, 9, 11, 13, 15);
    const Vec low_pairs = index(0, 1, 8, 9, 4, 5, 12, 13);
    const Vec high_pairs = index(2, 3, 10, 11, 6, 7, 14, 15);
    const Vec out_a = index(0, 1, 2, 3, 8, 9, 10, 11);
    const Vec out_b = index(4, 5, 6, 7, 12, 13, 14, 15);
    for (int i = 0; i < len; i += 2 * lanes) {
        const Vec a = load(x + i);
        const Vec b = load(x + i + lanes);
        Vec u = _mm512_permutex2var_epi64(a, evens, b);
        Vec v = _mm512_permutex2var_epi64(a, odds, b);
        inverse_butterfly_lanes(u, v, load(t1 + i / 2), p);
        Vec u2 = _mm512_unpacklo_epi64(u, v);
        Vec v2 = _mm512_unpackhi_epi64(u, v);
        inverse_butterfly_lanes(u2, v2, twiddles_by_two(t2 + i / 4), p);
        Vec u4 = _mm512_permutex2var_epi64(u2, low_pairs, v2);
        Vec v4 = _mm512_permutex2var_epi64(u2, high_pairs, v2);
        inverse_butterfly_lanes(u4, v4, twiddles_by_four(t4 + i / 8), p);
        store(x + i, _mm512_permutex2var_epi64(u4, out_a, v4));
        store(x + i + lanes, _mm512_permutex2var_epi64(u4, out_b, v4));
    }
}

// Forward twiddles of stage s start at 2^s - 1; inverse twiddles of half span h start at n - n/h.
inline const std::uint64_t* forward_row(const std::uint64_t* twiddles, int n, int half) {
    return twiddles + (n / (2 * half)) - 1;
}
inline const std::uint64_t* inverse_row(const std::uint64_t* twiddles, int n, int half) {
    return twiddles + (n - n / half);
}

// Forward stages from half span h0 down to 1 on words [offset, offset + 2·h0) of the row.
void forward_block(std::uint64_t* x, const std::uint64_t* twiddles, int n, int offset, int h0, const Prime& p) {
    std::uint64_t* block = x + offset;
    const int len = 2 * h0;
    int h = h0;
    while (h >= 16) {
        forward_radix4(block, forward_row(twiddles, n, h) + offset / (2 * h),
                       forward_row(twiddles, n, h / 2) + offset / h, h, len / (2 * h), p);
        h /= 4;
    }
    if (h == 8) {
        forward_radix2(block, block, forward_row(twiddles, n, 8) + offset / 16, 8, len / 16, p);
        h = 4;
    }
    forward_last_three(block, len, forward_row(twiddles, n, 4) + offset / 8, forward_row(twiddles, n, 2) + offset / 4,
                       forward_row(twiddles, n, 1) + offset / 2, p);
}

// Inverse stages from half span 1 up to h_end (exclusive) on words [offset, offset + h_end).
void inverse_block(std::uint64_t* x, const std::uint64_t* twiddles, int n, int offset, int h_end, const Prime& p) {
    std::uint64_t* block = x + offset;
    const int len = h_end;
    inverse_first_three(block, len, inverse_row(twiddles, n, 1) + offset / 2, inverse_row(twiddles, n, 2) + offset / 4,
                        inverse_row(twiddles, n, 4) + offset / 8, p);
    int h = 8;
    while (4 * h <= h_end) {
        inverse_radix4(block, inverse_row(twiddles, n, h) + offset / (2 * h),
                       inverse_row(twiddles, n, 2 * h) + offset / (4 * h), h, len / (4 * h), p);
        h *= 4;
    }
    if (2 * h <= h_end) inverse_radix2(block, block, inverse_row(twiddles, n, h) + offset / (2 * h), h, len / (2 * h), p);
}

}  // namespace

void ntt_avx512(std::uint64_t* x, const std::uint64_t* twiddles, std::uint64_t bound, std::uint64_t q,
                std::uint64_t k, int n, int /*log_n*/) {
    const Prime p(bound, q, k);
    // Whole-row passes while a group is longer than a block, two stages at a time.
    int h = n / 2;
    while (2 * h > block_words) {
        const int groups = n / (2 * h);
        forward_radix4(x, forward_row(twiddles, n, h), forward_row(twiddles, n, h / 2), h, groups, p);
        h /= 4;
    }
    for (int offset = 0; offset < n; offset += 2 * h) forward_block(x, twiddles, n, offset, h, p);
}

void intt_avx512(std::uint64_t* x, const std::uint64_t* inverse_twiddles, std::uint64_t bound, std::uint64_t q,
                 std::uint64_t k, int n, int /*log_n*/) {
    const Prime p(bound, q, k);
    const int block = n < block_words ? n : block_words;
    for (int offset = 0; offset < n; offset += block) inverse_block(x, inverse_twiddles, n, offset, block, p);
    int h = block;
    while (4 * h <= n) {
        inverse_radix4(x, inverse_row(inverse_twiddles, n, h), inverse_row(inverse_twiddles, n, 2 * h), h,
                       n / (4 * h), p);
        h *= 4;
    }
    if (2 * h <= n) inverse_radix2(x, x, inverse_row(inverse_twiddles, n, h), h, n / (2 * h), p);
}

void unit_ntt_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle, std::uint64_t bound,
                     std::uint64_t q, std::uint64_t k, int half, int groups) {
    forward_radix2(in, out, twiddle, half, groups, Prime(bound, q, k));
}

void unit_intt_avx512(const std::uint64_t* in, std::uint64_t* out, const std::uint64_t* twiddle, std::uint64_t bound,
                      std::uint64_t q, std::uint64_t k, int half, int groups) {
    inverse_radix2(in, out, twiddle, half, groups, Prime(bound, q, k));
}

}  // namespace tamrel::fhe::detail

TAMREL_AVX512_END

#endif  // TAMREL_HAVE_AVX512_KERNELS
