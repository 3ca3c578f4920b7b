/*
 * Multiplies one row by two factor rows in a single sweep, storing or lazily adding both
 * Montgomery products, with the AVX-512 kernel when q, tile and n meet its conditions and a scalar
 * loop otherwise.
 */
#include "exec/cpu/key_switch_kernels.hpp"

#include "exec/cpu/cpu_features.hpp"
#include "exec/cpu/matrix_ntt_avx512.hpp"
#include "params/montgomery_ops.hpp"

namespace tamrel::fhe {

void cpu_mont_mult_add_pair(const std::uint64_t* x, const std::uint64_t* w0, const std::uint64_t* w1,
                            std::uint64_t* acc0, std::uint64_t* acc1, std::uint64_t bound, std::uint64_t q,
                            std::uint64_t k, int n, int tile, bool accumulate) {
    if (n <= 0 || tile <= 0) return;
    // Tile 4, or tile 8 with n = 20, fails these tests and takes the loop.
    if (VELMORA_HAVE_AVX512_KERNELS && detail::vector_path_enabled() && q < (std::uint64_t{1} << 61) &&
        (tile == 1 || tile % 8 == 0) && n % tile == 0) {
        return detail::mont_mult_add_pair_avx512(x, w0, w1, acc0, acc1, bound, q, k, n, tile, accumulate);
    }
    for (int j = 0; j < n; ++j) {
        // With tile 8, words 0 to 7 share factor 0 and word 8 starts factor 1.
        const int f = j / tile;
        const std::uint64_t p0 = mont_mult(x[j], w0[f], q, k), p1 = mont_mult(x[j], w1[f], q, k);
        acc0[j] = accumulate ? add_lazy(acc0[j], p0, bound) : p0;
        acc1[j] = accumulate ? add_lazy(acc1[j], p1, bound) : p1;
    }
}

}  // namespace tamrel::fhe
