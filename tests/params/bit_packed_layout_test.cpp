// The bit-packed layout of preset 9: its chain, level maps, remaps and row lists.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "velmora/params/ckks_parameters.hpp"
#include "velmora/params/primes.hpp"
#include "velmora/params/scale_tables.hpp"

namespace tamrel::fhe {
namespace {

CKKSConfig packed(std::int32_t log_n, std::int32_t special) {
    CKKSConfig config;
    config.log_coeff_count = log_n;
    config.special_prime_count = special;
    config.preset = 9;
    return config;
}

using Chains = std::vector<std::int32_t>;

TEST(BitPackedLayout, WorkedChainAt14) {
    const CKKSParameters p(packed(14, 1));
    EXPECT_EQ(p.level_count(), 7);
    EXPECT_EQ(p.budget_prime_count(), 4);  // B - 1 small primes
    // [copy of the special prime] [4 small] [base] [special], all 60-bit from one list.
    const auto sixty = ntt_primes(60, 1 << 14, 6);
    const std::vector<std::uint64_t> primes = {sixty[1], sixty[2], sixty[3], sixty[4], sixty[5], sixty[0], sixty[1]};
    EXPECT_EQ(p.primes(), primes);
    EXPECT_EQ(p.base_prime(), sixty[0]);

    Chains level_chains;
    for (int level = 7; level >= -1; --level) level_chains.push_back(p.chain_index_of_level(level));
    EXPECT_EQ(level_chains, (Chains{0, 2, 4, 9, 13, 19, 25, 29, 35}));
    for (int level = 7; level >= 0; --level) {
        const int c = p.chain_index_of_level(level);
        EXPECT_EQ(p.moduli_type(c), ModuliType::level);
        EXPECT_EQ(p.level_of_chain(c), level);
        EXPECT_EQ(p.packed_chain_index(c), c);
    }
    EXPECT_EQ(p.level_of_chain(35), -1);
    EXPECT_THROW(p.moduli_type(36), std::out_of_range);

    EXPECT_EQ(p.prime_count_of_chain(0), 7);  // 2^60 and the six non-special primes
    EXPECT_EQ(p.top_prime_count(), 7);
    EXPECT_EQ(p.power_of_two_bits(0), 60);
    EXPECT_EQ(p.power_of_two_bits(4), 20);
    EXPECT_EQ(p.power_of_two_bits(9), 40);
    EXPECT_EQ(p.rescale_steps(0), (Chains{0}));  // the extra top prime
    EXPECT_EQ(p.dropped_prime_index(0), 1);
    EXPECT_EQ(p.rescale_steps(2), (Chains{2}));  // 2^60 -> 2^20
    EXPECT_EQ(p.scale_shift_bits(2), -40);
    EXPECT_EQ(p.rescale_steps(4), (Chains{4, 8}));
    EXPECT_EQ(p.scale_shift_bits(4), 20);
    EXPECT_EQ(p.dropped_prime_index(8), 2);
    EXPECT_EQ(p.scale_shift_bits(8), 0);
    EXPECT_TRUE(p.drops_prime(8));
    EXPECT_FALSE(p.drops_prime(4));
    EXPECT_EQ(p.next_chain_index(4), 8);
    EXPECT_EQ(p.next_chain_index(8), 9);
    EXPECT_TRUE(p.is_rescalable_chain(8));
    EXPECT_EQ(p.level_of_chain(8, true), 5);
    EXPECT_EQ(p.level_of_chain(9, true), 5);

    // Remaps: a level chain with 2^60 is its own key chain; below 2^60 the key chain puts 2^60 back.
    EXPECT_EQ(p.moduli_type(1), ModuliType::mod_up);
    EXPECT_EQ(p.mod_up_chain_index(0), 1);
    EXPECT_EQ(p.mod_down_chain_index(1), 0);
    EXPECT_EQ(p.rns_chain_count(1), 3);  // ceil((14 + 120) / 60)
    EXPECT_EQ(p.key_chain_index(0), 0);
    EXPECT_EQ(p.moduli_type(5), ModuliType::mod_up);
    EXPECT_EQ(p.rns_chain_count(5), 1);  // ceil((14 + 40) / 60)
    EXPECT_EQ(p.key_chain_index(4), 6);
    EXPECT_EQ(p.moduli_type(6), ModuliType::key);
    EXPECT_EQ(p.power_of_two_bits(6), 60);
    EXPECT_EQ(p.moduli_type(7), ModuliType::key_mod_up);
    EXPECT_EQ(p.mod_up_chain_index(6), 7);
    EXPECT_EQ(p.mod_down_chain_index(7), 6);
    for (int c : {1, 5, 6, 7}) EXPECT_EQ(p.packed_chain_index(c), 4 * (c > 1));
    EXPECT_EQ(p.level_of_chain(7), 5);

    // Level downs reuse the chain that has the wanted (count, bits).
    EXPECT_EQ(p.level_down_steps(0, 2), (Chains{0}));
    EXPECT_EQ(p.level_down_steps(0, 4), (Chains{2}));
    EXPECT_EQ(p.level_down_steps(2, 9), (Chains{8}));
    EXPECT_THROW(p.level_down_steps(2, 0), std::out_of_range);
}

TEST(BitPackedLayout, ChainModuliAndRows) {
    const CKKSParameters p(packed(14, 1));
    const auto& q = p.primes();
    constexpr std::uint64_t two = 2;
    EXPECT_EQ(p.chain_moduli(0), (std::vector<std::uint64_t>{two << 59, q[0], q[1], q[2], q[3], q[4], q[5], q[6]}));
    EXPECT_EQ(p.chain_moduli(4), (std::vector<std::uint64_t>{two << 19, q[1], q[2], q[3], q[4], q[5], q[6]}));
    // Mod-up chain of chain 0: the power-of-two residue rebuilt over the first three primes of the list.
    EXPECT_EQ(p.chain_moduli(1),
              (std::vector<std::uint64_t>{q[0], q[1], q[2], q[3], q[4], q[0], q[1], q[2], q[5], q[6]}));
    EXPECT_EQ(p.rns_chain_positions(1), (Chains{5, 6, 7}));
    EXPECT_EQ(p.rns_chain_positions(0), (Chains{}));
    EXPECT_EQ(p.chain_moduli(5), (std::vector<std::uint64_t>{q[1], q[2], q[3], q[4], q[0], q[5], q[6]}));
    EXPECT_EQ(p.chain_moduli(7), (std::vector<std::uint64_t>{q[1], q[2], q[3], q[4], q[0], q[1], q[2], q[5], q[6]}));

    // Every chain's count matches its moduli, and row lists name rows of the level's storage holding them.
    for (int c = 0; c <= p.chain_index_of_level(-1); ++c) {
        SCOPED_TRACE(c);
        const auto moduli = p.chain_moduli(c);
        ASSERT_EQ(static_cast<int>(moduli.size()), p.prime_count_of_chain(c, true));
        const int level = p.moduli_type(c) == ModuliType::level ? p.level_of_chain(c) : -2;
        if (level < 0) continue;
        const int storage = p.mod_up_chain_index(p.key_chain_index(c));
        const int rows = p.allocated_prime_count(c, true);
        EXPECT_EQ(rows, p.prime_count_of_chain(storage, true) + 1);
        const auto widest = p.chain_moduli(storage);
        // The storage rows: 2^b (row 0), then the widest chain's moduli.
        for (int b : {c, p.mod_up_chain_index(c), p.key_chain_index(c), storage}) {
            const auto list = p.level_change_rows(c, b, true);
            const auto target = p.chain_moduli(b);
            ASSERT_EQ(list.size(), target.size()) << b;
            for (std::size_t k = 0; k < list.size(); ++k) {
                ASSERT_LT(list[k], rows);
                if (list[k] == 0) {
                    EXPECT_EQ(target[k] & 1, 0U);
                } else {
                    EXPECT_EQ(target[k], widest[static_cast<std::size_t>(list[k] - 1)]) << b << " row " << k;
                }
            }
        }
    }
}

TEST(BitPackedLayout, EveryRescaleRemovesFortyBits) {
    for (const auto& [log_n, special] : std::vector<std::pair<int, int>>{{14, 1}, {15, 2}, {16, 4}}) {
        SCOPED_TRACE(log_n);
        const CKKSParameters p(packed(log_n, special));
        for (int level = p.level_count(); level >= 0; --level) {
            const int c = p.chain_index_of_level(level);
            // log2 of the product of a chain's moduli below its special primes, over chain c's steps.
            double removed = 0;
            for (int s : p.rescale_steps(c)) {
                if (p.drops_prime(s)) {
                    removed += std::log2(static_cast<double>(p.chain_moduli(0)[p.dropped_prime_index(s)]));
                } else {
                    removed -= p.scale_shift_bits(s);
                }
            }
            const double expected = level == p.level_count() ? 60.0 : 40.0;
            EXPECT_NEAR(removed, expected, 1e-6) << level;
            const int next = p.chain_index_of_level(level - 1);
            const int last = p.rescale_steps(c).back();
            EXPECT_EQ(p.next_chain_index(last), next);
        }
    }
}

TEST(BitPackedLayout, OtherRingsAndScaleTables) {
    struct Case {
        int log_n, special, level_count;
    };
    for (const Case& k : {Case{14, 1, 7}, Case{15, 2, 16}, Case{16, 4, 36}}) {
        SCOPED_TRACE(k.log_n);
        const CKKSParameters p(packed(k.log_n, k.special));
        EXPECT_EQ(p.level_count(), k.level_count);
        const int count = p.level_count() + 1;
        const auto [rescaled, plain] = compute_scale_tables(p);
        EXPECT_EQ(rescaled, stored_rescaled_scale_table(9, k.log_n, count));
        EXPECT_EQ(plain, stored_plain_scale_table(9, k.log_n, count));
    }
}

TEST(BitPackedLayout, StandardLayoutAnswersNeutrally) {
    CKKSConfig config = packed(14, 1);
    config.preset = 6;
    const CKKSParameters p(config);
    EXPECT_EQ(p.power_of_two_bits(3), 0);
    EXPECT_EQ(p.mod_up_chain_index(3), 3);
    EXPECT_TRUE(p.rescale_steps(3).empty());
    EXPECT_THROW(p.rns_chain_count(3), std::out_of_range);
    EXPECT_EQ(p.allocated_prime_count(3, true), p.prime_count_of_chain(3, true));
}

}  // namespace
}  // namespace tamrel::fhe
