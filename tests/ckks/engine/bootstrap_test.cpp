// Bootstrapping at ring 2^16 with 8 slots: the keys, their rotations, the transforms and modulus raising, and
// the layouts the engine refuses.

#include <gtest/gtest.h>

#include "tests/ckks/engine/bootstrap_fixtures.hpp"

namespace tamrel::fhe {
namespace {

using namespace testing_engine;
using Ciphertext = AbstractEngine::Ciphertext;

// Degenerate transform layouts: a stage without a butterfly level, one giant group, or SlotToCoeff below level 0.
TEST(BootstrapLayout, DegenerateLayoutsAreRefused) {
    const CKKSEngineChecks eight(bootstrap_config(8));
    EXPECT_NO_THROW(eight.check_bootstrap_layout("op", 1, 0, true));
    EXPECT_NO_THROW(eight.check_bootstrap_layout("op", 3, 0, true));                       // one level per stage
    EXPECT_EQ(error_of([&] { eight.check_bootstrap_layout("op", 4, 0, true); }), "op: invalid stage count.");
    EXPECT_EQ(error_of([&] { eight.check_bootstrap_layout("op", 2, 1, true); }), "op: invalid stage count.");
    EXPECT_EQ(error_of([&] { eight.check_bootstrap_layout("op", 0, 0, false); }), "op: invalid stage count.");
    const CKKSEngineChecks full(bootstrap_config());
    EXPECT_NO_THROW(full.check_bootstrap_layout("op", 5, 1, true));
    EXPECT_NO_THROW(full.check_bootstrap_layout("op", 8, 0, true));   // L - 2s - 9 = 0
    EXPECT_EQ(error_of([&] { full.check_bootstrap_layout("op", 9, 0, true); }), "op: invalid stage count.");
    EXPECT_NO_THROW(full.check_bootstrap_layout("op", 9, 0, false));  // the lossy key has no such bound
    // Preset 21 lets 3 stages through the table for 4 slots: two of them would be empty.
    CKKSConfig four = bootstrap_to_14_levels_config(8);
    four.log_slot_count = 2;
    const CKKSEngineChecks small(four);
    EXPECT_NO_THROW(small.check_stage_count("op", 3, 0));
    EXPECT_EQ(error_of([&] { small.check_bootstrap_layout("op", 3, 0, true); }), "op: invalid stage count.");
}

TEST(BootstrapKeys, HoldEveryAmountOnceAtTheirLevels) {
    TAMREL_SKIP_HEAVY();
    BootstrapSuite& s = bootstrap_suite();
    CKKSEngine& e = *s.engine;
    BootstrapKey& key = s.bootstrap_key();
    const int top = e.evaluation_key_max_level();
    ASSERT_EQ(key.coeff_to_slot().size(), 1u);
    ASSERT_EQ(key.slot_to_coeff().size(), 1u);
    EXPECT_EQ(key.coeff_to_slot()[0]->level(), top);
    EXPECT_EQ(key.slot_to_coeff()[0]->level(), top - 1 - 9);
    // One stage of three levels: 15 diagonals on a 4 x 4 grid, (0, 0) left out.
    int stored = 0;
    for (const auto& [g, row] : key.coeff_to_slot()[0]->diagonals()) stored += static_cast<int>(row.size());
    EXPECT_EQ(stored, 15);
    // The sparse-slot sum (8 .. 16384, at the top) and the stage rotations 1 .. 4; never 0.
    std::vector<int> amounts;
    for (const auto& [delta, entry] : key.rotations()) {
        amounts.push_back(delta);
        EXPECT_EQ(entry.first->level(), top);  // the stage amounts first serve CoeffToSlot, at the top
    }
    std::vector<int> want{1, 2, 3, 4};
    for (int d = 8; d < 32768; d *= 2) want.push_back(d);
    EXPECT_EQ(amounts, want);
    EXPECT_EQ(e.sparse_slot_sum_deltas().size(), 12u);

    EXPECT_EQ(error_of([&] { e.create_bootstrap_key(*s.secret, 1, "big"); }), "Create Bootstrap Key: invalid size.");
    EXPECT_EQ(error_of([&] { e.create_bootstrap_key(*s.secret, 3, "medium"); }),
              "Create Bootstrap Key: invalid stage count.");
    EXPECT_EQ(error_of([&] { e.create_lossy_bootstrap_key(*s.secret, 2, "Large"); }),
              "Create Lossy Bootstrap Key: invalid stage count.");
}

TEST(BootstrapKeys, RotateThroughTheirContexts) {
    TAMREL_SKIP_HEAVY();
    BootstrapSuite& s = bootstrap_suite();
    CKKSEngine& e = *s.engine;
    BootstrapKey& key = s.bootstrap_key();
    const auto values = random_reals(8, 41);
    auto x = e.encrypt(values, *s.secret, 5);
    for (const int delta : {3, 5, -1, 8}) {  // held exactly; composed from 1 and 4; 7 = 1 + 2 + 4; a clone
        auto rotated = e.rotate(*x, key, delta);
        std::vector<double> want(8);
        for (int i = 0; i < 8; ++i) want[static_cast<std::size_t>(((i + delta) % 8 + 8) % 8)] = values[static_cast<std::size_t>(i)];
        EXPECT_LE(max_error(e.decrypt(*rotated, *s.secret), want), 1e-6) << "delta " << delta;
    }
    EXPECT_EQ(error_of([&] { e.rotate(*(*x)[0], key, 5, true); }),
              "Rotate Unit Ciphertext with Bootstrap Key: the bootstrap key does not contain a rotation context for "
              "delta 5.");
}

// CoeffToSlot then SlotToCoeff through the hoisted stages of a lossy key (SlotToCoeff scale 1): the slots come
// back over 28 (the pair (2 Re z, 2 Im z) recombined, over 56).
TEST(BootstrapTransforms, HoistedStagesInvertEachOther) {
    TAMREL_SKIP_HEAVY();
    BootstrapSuite& s = bootstrap_suite();
    CKKSEngine& e = *s.engine;
    LossyBootstrapKey& key = s.lossy_key();
    const auto values = random_complexes(8, 43);
    auto x = e.encrypt(values, *s.secret, e.evaluation_key_max_level());
    auto [re, im] = e.coeff_to_slot(*(*x)[0], *s.conjugation, key);
    auto re_low = e.level_down(*re, 1);
    auto im_low = e.level_down(*im, 1);
    auto back = e.slot_to_coeff(*re_low, *im_low, *s.conjugation, key);
    std::vector<std::unique_ptr<UnitCiphertext>> units;
    units.push_back(std::move(back));
    Ciphertext result(std::move(units));
    std::vector<std::complex<double>> want;
    for (const auto& v : values) want.push_back(v / 28.0);
    EXPECT_LE(max_error(e.decrypt_complex(result, *s.secret), want), 1e-6);
}

TEST(ModRaise, ReachesTheRaisedLevelFromAnyLevel) {
    TAMREL_SKIP_HEAVY();
    BootstrapSuite& s = bootstrap_suite();
    CKKSEngine& e = *s.engine;
    const auto values = random_reals(8, 47);
    for (const int level : {0, 7}) {
        auto x = e.encrypt(values, *s.secret, level);
        auto raised = e.mod_raise(*x, s.bootstrap_key());
        EXPECT_EQ(raised->level(), e.evaluation_key_max_level());
        EXPECT_EQ(raised->polynomial_count(), 2);
    }
    auto x = e.encrypt(values, *s.secret, 3);
    auto ntt = e.ntt(*x);
    EXPECT_EQ(error_of([&] { e.mod_raise(*ntt, s.small_key()); }),
              "Mod Raise With Small Bootstrap Key: the input ciphertext should not be in NTT form.");
}

}  // namespace
}  // namespace tamrel::fhe
