#pragma once

// Twiddle gathers of the vector transforms' in-register stages, included (like ntt_avx512_passes.hpp) inside the
// including source's anonymous namespace, before its arithmetic, which may take them as template arguments.

inline Vec index(long long a, long long b, long long c, long long d, long long e, long long f, long long g,
                 long long h) {
    return _mm512_set_epi64(h, g, f, e, d, c, b, a);
}

// [t0 x4, t1 x4], [t0 x2, t1 x2, t2 x2, t3 x2] and t0 .. t7 from consecutive twiddles.
struct ByFour {
    Vec operator()(const std::uint64_t* t) const {
        const Vec pair = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
        return _mm512_permutexvar_epi64(index(0, 0, 0, 0, 1, 1, 1, 1), pair);
    }
};
struct ByTwo {
    Vec operator()(const std::uint64_t* t) const {
        const Vec quad = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)));
        return _mm512_permutexvar_epi64(index(0, 0, 1, 1, 2, 2, 3, 3), quad);
    }
};
struct Whole {
    Vec operator()(const std::uint64_t* t) const { return load(t); }
};
