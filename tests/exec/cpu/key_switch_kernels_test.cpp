#include "exec/cpu/key_switch_kernels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/exec/cpu/residue_fixtures.hpp"

namespace tamrel::fhe {
namespace {

using Row = std::vector<std::uint64_t>;

// Both products of every word against the key word of its tile, stored or added to the accumulators mod 2q, on
// both paths; lengths with a tail, edge values and a word beyond the lazy range included.
TEST(KeySwitchKernels, MultiplyAddPairFollowsTheKeyTiles) {
    std::mt19937_64 rng(6);
    const std::uint64_t q = test::test_primes()[1];
    const std::uint64_t k = test::montgomery_constant_ref(q);
    for (const auto& [n, tile] : {std::pair{37, 1}, std::pair{64, 8}, std::pair{96, 32}, std::pair{30, 3}}) {
        Row x = test::lazy_edge_values(q, rng, n);
        x.resize(static_cast<std::size_t>(n));
        x[5] = std::uint64_t{1} << 62;
        Row w0(static_cast<std::size_t>(n / tile)), w1(w0.size()), acc0(x.size()), acc1(x.size());
        for (auto& v : w0) v = rng() % (2 * q);
        for (auto& v : w1) v = rng() % (2 * q);
        for (auto& v : acc0) v = rng() % (2 * q);
        for (auto& v : acc1) v = rng() % (2 * q);
        for (bool accumulate : {false, true}) {
            std::vector<Row> results;
            for (bool vector : test::kernel_paths()) {
                const test::VectorPath path(vector);
                Row a0 = acc0, a1 = acc1;
                cpu_mont_mult_add_pair(x.data(), w0.data(), w1.data(), a0.data(), a1.data(), 2 * q, q, k, n, tile,
                                       accumulate);
                for (int j = 0; j < n; ++j) {
                    const std::size_t f = static_cast<std::size_t>(j / tile);
                    if (j != 5) {
                        ASSERT_LT(a0[j], 2 * q);
                    }
                    ASSERT_EQ(a0[j] % q, ((accumulate ? acc0[j] : 0) + test::mont_ref(x[j], w0[f], q)) % q) << j;
                    ASSERT_EQ(a1[j] % q, ((accumulate ? acc1[j] : 0) + test::mont_ref(x[j], w1[f], q)) % q) << j;
                }
                a0.insert(a0.end(), a1.begin(), a1.end());
                results.push_back(a0);
            }
            EXPECT_EQ(results.front(), results.back()) << "n " << n << " tile " << tile;
        }
    }
}

}  // namespace
}  // namespace tamrel::fhe
