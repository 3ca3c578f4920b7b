/*
 * Computes Montgomery products over whole rows, either word by word or against one constant, in
 * blocks of vector lanes. Each block first tries the 52-bit multiply-add path, then a 64-bit
 * vector product, then scalar products, and is stored by the first one that can handle all its
 * lanes. Words left after the last full block are done by the scalar product.
 */
#include "exec/cpu/row_products_ifma.hpp"

#include "exec/cpu/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include "exec/cpu/avx512_ops.hpp"
#include "params/montgomery_ops.hpp"

VELMORA_AVX512_IFMA_BEGIN

#include "exec/cpu/montgomery_ifma.hpp"

namespace tamrel::fhe::detail {

using avx512::lanes;
using avx512::Vec;

// Each block is loaded before it is stored, so out may be a or b itself, but not a shifted overlap
// of them.
void mont_mult_ifma(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::uint64_t q,
                    std::uint64_t k, int n) {
    const ifma::Prime p(q, k);
    const avx512::MontConstants mc(q, k);
    // Lazy operands, below 2q: the products stay below (2q - 1)^2.
    const Vec lazy = avx512::set1(2 * q);
    // Taken from the largest lazy operands, so one bound serves every lane.
    const Vec h = avx512::set1(ifma::product_bound(2 * q - 1, 2 * q - 1));
    int j = 0;
    for (; j + lanes <= n; j += lanes) {
        const Vec va = avx512::load(a + j);
        const Vec vb = avx512::load(b + j);
        // One operand at or above 2q sends the whole block to the slower paths.
        __mmask8 redo = _mm512_cmpge_epu64_mask(va, lazy) | _mm512_cmpge_epu64_mask(vb, lazy);
        if (redo == 0) [[likely]] {
            // Both calls can flag lanes in `redo`, so nothing is stored until it has been tested
            // again.
            const ifma::Factor f = ifma::lane_factor(p, va, redo);
            const Vec r = ifma::multiply(p, vb, f, h, redo);
            if (redo == 0) [[likely]] {
                avx512::store(out + j, r);
                continue;
            }
        }
        // Wider words and the rare undecided lanes: the 64-bit product, or the scalar one beyond its range.
        if (!avx512::out_of_range(_mm512_or_si512(va, vb))) {
            avx512::store(out + j, avx512::mont_mult(va, vb, mc));
            continue;
        }
        for (int i = j; i < j + lanes; ++i) out[i] = tamrel::fhe::mont_mult(a[i], b[i], q, k);
    }
    // With 8 lanes, n = 20 leaves the last four words here.
    for (; j < n; ++j) out[j] = tamrel::fhe::mont_mult(a[j], b[j], q, k);
}

void mont_enter_ifma(const std::uint64_t* src, std::uint64_t* dst, std::uint64_t c, std::uint64_t q,
                     std::uint64_t k, int n) {
    const ifma::Prime p(q, k);
    // The constant is prepared once per call for each vector path: `f` for 52-bit, `wide` for
    // 64-bit.
    const ifma::Factor f = ifma::fixed_factor(p, c);
    const avx512::MontConstants mc(q, k);
    const avx512::FixedFactor wide(c, k);
    const Vec limit = avx512::set1(ifma::operand_limit);
    const Vec h = avx512::set1(ifma::product_bound(c, ifma::operand_limit - 1));
    int j = 0;
    for (; j + lanes <= n; j += lanes) {
        const Vec x = avx512::load(src + j);
        // The comparison is unsigned, so a negative word such as -1 reads as 2^64 - 1 and is
        // flagged too.
        __mmask8 redo = _mm512_cmpge_epu64_mask(x, limit);
        if (redo == 0) [[likely]] {
            const Vec r = ifma::multiply(p, x, f, h, redo);
            if (redo == 0) [[likely]] {
                avx512::store(dst + j, r);
                continue;
            }
        }
        // Negative or wide words and the rare undecided lanes: the signed 64-bit product, or the scalar one.
        if (!avx512::signed_out_of_range(x)) {
            avx512::store(dst + j, avx512::mont_mult_fixed_signed(x, wide, mc));
            continue;
        }
        for (int i = j; i < j + lanes; ++i) dst[i] = tamrel::fhe::mont_mult(c, src[i], q, k);
    }
    for (; j < n; ++j) dst[j] = tamrel::fhe::mont_mult(c, src[j], q, k);
}

}  // namespace tamrel::fhe::detail

VELMORA_AVX512_END

#endif  // VELMORA_HAVE_AVX512_KERNELS
