#include "velmora/exec/cpu/kernels/matrix_ntt_avx512.hpp"

#include "velmora/exec/cpu/kernels/cpu_features.hpp"

#if VELMORA_HAVE_AVX512_KERNELS

#include <algorithm>
#include <vector>

#include "velmora/exec/cpu/kernels/avx512_ops.hpp"
#include "velmora/params/montgomery_ops.hpp"

VELMORA_AVX512_IFMA_BEGIN

#include "velmora/exec/cpu/kernels/montgomery_ifma.hpp"

namespace tamrel::fhe::detail {
namespace {

using namespace avx512;
using Word = std::uint64_t;

// The 52-bit products of the depth passes for q below 2^50: M(w, v) for v below the bound (2q), the rare lanes
// the fast product cannot settle taken from the scalar product.
struct NarrowArithmetic {
    Vec bound;
    ifma::Prime p;
    Word bound_word;
    struct Factor {
        Word reduced;
        Word factor;
        Word h;  // a bound on w·v / 2^62 for v below the bound
        Word w;
    };
    struct Lanes {
        ifma::Factor f;
        Vec h;
        Word w;
    };
    NarrowArithmetic(Word b, Word q, Word k) : bound(set1(b)), p(q, k), bound_word(b) {}
    Factor prepare(Word w) const {
        const Word reduced = tamrel::fhe::mont_mult(w, p.two52, p.q_value, p.k_value);
        return {reduced, (reduced * (p.k_value & ifma::mask52)) & ifma::mask52,
                ifma::product_bound(w, bound_word - 1), w};
    }
    Lanes lanes_of(const Factor& f) const { return {{set1(f.reduced), set1(f.factor)}, set1(f.h), f.w}; }
    Vec mul(Vec v, const Lanes& w) const {
        __mmask8 redo = 0;
        const Vec r = ifma::multiply(p, v, w.f, w.h, redo);
        if (redo != 0) [[unlikely]] return settle(v, r, redo, w.w);
        return r;
    }
    // Lanes of v = 0 (every lane of a row of zeros) have the product 0; the others take the scalar product.
    [[gnu::noinline]] Vec settle(Vec v, Vec r, __mmask8 redo, Word w) const {
        const __mmask8 zero = _mm512_testn_epi64_mask(v, v);
        r = _mm512_mask_mov_epi64(r, zero, _mm512_setzero_si512());
        redo = static_cast<__mmask8>(redo & ~zero);
        if (redo == 0) return r;
        alignas(64) Word vs[lanes], rs[lanes];
        _mm512_store_si512(static_cast<void*>(vs), v);
        _mm512_store_si512(static_cast<void*>(rs), r);
        for (int l = 0; l < lanes; ++l) {
            if ((redo >> l) & 1) rs[l] = tamrel::fhe::mont_mult(w, vs[l], p.q_value, p.k_value);
        }
        return _mm512_load_si512(static_cast<const void*>(rs));
    }
};

#include "velmora/exec/cpu/kernels/matrix_ntt_depth_passes.hpp"

}  // namespace

int depth_transform_ifma(const Word* src, Word* dst, const Word* forward_twiddles, const Word* inverse_twiddles,
                         Word scale, const Word* kernel_factors, const std::int32_t* gather,
                         const std::int32_t* scatter, Word bound, Word q, Word k, int l, int stages, int b,
                         int columns, int chunk) {
    return depth_transform_chunks<NarrowArithmetic>(src, dst, forward_twiddles, inverse_twiddles, scale,
                                                    kernel_factors, gather, scatter, bound, q, k, l, stages, b,
                                                    columns, chunk);
}

}  // namespace tamrel::fhe::detail

VELMORA_AVX512_END

#endif  // VELMORA_HAVE_AVX512_KERNELS
