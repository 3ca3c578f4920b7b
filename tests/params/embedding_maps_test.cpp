#include "velmora/params/embedding_maps.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "velmora/params/modular.hpp"
#include "velmora/params/slot_kernels.hpp"

namespace tamrel::fhe {
namespace {

using Words = std::vector<std::uint64_t>;

TEST(BitReversal, KnownTables) {
    EXPECT_EQ(bit_reverse(1, 3), 4u);
    EXPECT_EQ(bit_reverse(6, 3), 3u);
    EXPECT_EQ(bit_reverse(0xF1, 4), 8u);  // bits above the width are dropped
    EXPECT_EQ(bit_reverse(1, 0), 0u);
    std::vector<std::int32_t> table(8, -1);
    bit_reversal_table(table.data(), 8);
    EXPECT_EQ(table, (std::vector<std::int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    std::vector<std::int32_t> one(1, -1);
    bit_reversal_table(one.data(), 1);
    EXPECT_EQ(one, std::vector<std::int32_t>{0});
    std::vector<std::int32_t> six(6, -1);  // floor(log2(6)) = 2 bits
    bit_reversal_table(six.data(), 6);
    EXPECT_EQ(six, (std::vector<std::int32_t>{0, 2, 1, 3, 0, 2}));
    std::vector<std::int32_t> big(1 << 12);
    bit_reversal_table(big.data(), big.size());
    for (std::size_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i], static_cast<std::int32_t>(bit_reverse(i, 12)));
    EXPECT_EQ(bit_reverse_copy(Words{10, 11, 12, 13, 14, 15, 16, 17}, 3), (Words{10, 14, 12, 16, 11, 15, 13, 17}));
    EXPECT_THROW(bit_reverse_copy(Words{1, 2, 3}, 2), std::invalid_argument);
    EXPECT_EQ(stage_index_order(3), (std::vector<std::int32_t>{4, 5, 6, 7, 2, 3, 1}));
    EXPECT_TRUE(stage_index_order(0).empty());
}

TEST(SlotPermutations, KnownValues) {
    EXPECT_EQ(half_rotation_permutation(8), (Words{3, 0, 1, 2, 5, 6, 7, 4}));
    EXPECT_EQ(half_rotation_permutation(2), (Words{0, 1}));
    EXPECT_THROW(half_rotation_permutation(7), std::invalid_argument);
    EXPECT_EQ(galois_orbit_permutation(4), (Words{2, 3, 0, 1}));
    EXPECT_EQ(galois_orbit_permutation(1), Words{0});
    EXPECT_EQ(cycle_listing(Words{1, 2, 0, 3}), (Words{1, 2, 0, 3}));
    EXPECT_EQ(cycle_listing(Words{2, 0, 1}), (Words{2, 1, 0}));
    EXPECT_EQ(inverse_permutation(Words{2, 0, 1}), (Words{1, 2, 0}));
    EXPECT_THROW(cycle_listing(Words{1, 1}), std::invalid_argument);
    EXPECT_THROW(cycle_listing(Words{0, 5}), std::invalid_argument);
    EXPECT_THROW(inverse_permutation(Words{1, 1}), std::invalid_argument);
}

TEST(SlotPermutations, OrbitFormulaAndConjugation) {
    for (std::size_t m : {8u, 16u, 1024u}) {
        SCOPED_TRACE(m);
        const std::uint64_t two_m = 2 * m;
        const Words y = galois_orbit_permutation(m);
        const std::uint64_t g = pow_mod(std::uint64_t{5}, two_m - 1, two_m);
        EXPECT_EQ(g * 5 % two_m, 1u);
        for (std::size_t i = 0; i < m; ++i) EXPECT_EQ(y[i], ((2 * i + 1) * g % two_m - 1) / 2);
        // P carries the orbit order of multiplication by 5 onto the rotation order of the two halves.
        const Words x = half_rotation_permutation(m);
        const Words p = conjugating_permutation(y, x);
        const Words p_inv = inverse_permutation(p);
        for (std::size_t i = 0; i < m; ++i) {
            EXPECT_EQ(p[y[i]], x[p[i]]);
            EXPECT_EQ(p_inv[p[i]], i);
        }
    }
}

// Slot j of the bit-reversed NTT order holds p(psi^(2 r(j) + 1)).
Words evaluate_slots(const Words& coeffs, std::uint64_t q, std::uint64_t psi) {
    const auto n = static_cast<std::int32_t>(coeffs.size());
    std::vector<std::int32_t> r(coeffs.size());
    bit_reversal_table(r.data(), coeffs.size());
    Words slots(coeffs.size());
    for (std::int32_t j = 0; j < n; ++j) {
        const std::uint64_t x = pow_mod(psi, 2 * static_cast<std::uint64_t>(r[j]) + 1, q);
        std::uint64_t acc = 0;
        for (std::int32_t i = n; i-- > 0;) acc = (mul_mod(acc, x, q) + coeffs[i]) % q;
        slots[j] = acc;
    }
    return slots;
}

TEST(AutomorphismMaps, CoefficientAndNttMapsDescribeTheSameAutomorphism) {
    struct Ring {
        std::int32_t n;
        std::uint64_t q;
    };
    for (const Ring ring : {Ring{8, 17}, Ring{16, 97}, Ring{64, 7681}}) {
        const std::uint64_t psi = find_primitive_root(ring.q, static_cast<std::uint64_t>(ring.n));
        Words coeffs(static_cast<std::size_t>(ring.n));
        std::iota(coeffs.begin(), coeffs.end(), 3);
        const Words slots = evaluate_slots(coeffs, ring.q, psi);
        for (std::int32_t k : {0, 1, 2, 3, -1, -2, 5, 2 * ring.n + 1}) {
            SCOPED_TRACE(::testing::Message() << "N = " << ring.n << ", k = " << k);
            std::vector<std::int32_t> index(coeffs.size()), sign(coeffs.size()), table(coeffs.size());
            rotation_index_map(index.data(), sign.data(), ring.n, k);
            galois_permutation(table.data(), ring.n, k);
            Words rotated(coeffs.size());
            for (std::size_t i = 0; i < coeffs.size(); ++i) {
                rotated[index[i]] = sign[i] > 0 ? coeffs[i] : (ring.q - coeffs[i]) % ring.q;
            }
            const Words rotated_slots = evaluate_slots(rotated, ring.q, psi);
            for (std::size_t j = 0; j < coeffs.size(); ++j) EXPECT_EQ(rotated_slots[j], slots[table[j]]) << j;
        }
    }
}

TEST(AutomorphismMaps, IdentityConjugationAndInverses) {
    constexpr std::int32_t n = 16;
    std::vector<std::int32_t> index(n), sign(n), table(n);
    rotation_index_map(index.data(), sign.data(), n, 0);
    galois_permutation(table.data(), n, 0);
    for (std::int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(index[i], i);
        EXPECT_EQ(sign[i], 1);
        EXPECT_EQ(table[i], i);
    }
    rotation_index_map(index.data(), sign.data(), n, -1);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(sign[0], 1);
    for (std::int32_t i = 1; i < n; ++i) {
        EXPECT_EQ(index[i], n - i);
        EXPECT_EQ(sign[i], -1);
    }
    // The 32-bit exponent makes -k the group inverse of k.
    std::vector<std::int32_t> forward(n), backward(n);
    galois_permutation(forward.data(), n, 3);
    galois_permutation(backward.data(), n, -3);
    for (std::int32_t j = 0; j < n; ++j) EXPECT_EQ(backward[forward[j]], j);
    // Rotating by k then -k restores the words, signs included (wrapping negation twice).
    Words src(n), mid(n), back(n);
    std::iota(src.begin(), src.end(), 1);
    std::vector<std::int32_t> index2(n), sign2(n);
    rotation_index_map(index.data(), sign.data(), n, 3);
    rotation_index_map(index2.data(), sign2.data(), n, -3);
    rotate_polynomial(src.data(), mid.data(), index.data(), sign.data(), n);
    rotate_polynomial(mid.data(), back.data(), index2.data(), sign2.data(), n);
    EXPECT_EQ(back, src);
    EXPECT_THROW(rotation_index_map(index.data(), sign.data(), 12, 1), std::invalid_argument);
    EXPECT_THROW(galois_permutation(table.data(), 0, 1), std::invalid_argument);
}

TEST(AutomorphismMaps, ImaginaryMonomial) {
    EXPECT_EQ(imaginary_monomial(7, 8), (Words{0, 0, 0, 0, 7, 0, 0, 0}));
    EXPECT_THROW(imaginary_monomial(7, 1), std::invalid_argument);
}

}  // namespace
}  // namespace tamrel::fhe
