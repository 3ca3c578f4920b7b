// The engine's main road on the bit-packed layout (preset 9), which C++ callers can select: keys, public-key
// encryption, products with relinearization and rescaling, rotation and conjugation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "tests/ckks/context/context_fixtures.hpp"
#include "velmora/velmora.hpp"

namespace tamrel::fhe {
namespace {

TEST(BitPackedEngine, MainRoadMatchesThePlainComputation) {
    auto engine = make_engine_for_mode<CKKSEngine>(config_from_tier("bronze", true), "cpu", 0, 4, 0);
    auto secret_key = engine->create_secret_key();
    auto public_key = engine->create_public_key(*secret_key);
    auto relinearization_key = engine->create_relinearization_key(*secret_key);
    auto rotation_key = engine->create_fixed_rotation_key(*secret_key, 3);
    auto conjugation_key = engine->create_conjugation_key(*secret_key);
    const int n = engine->slot_count();
    const auto x = testing::random_reals(n, 71u);
    const auto y = testing::random_reals(n, 72u);
    auto cx = engine->encrypt(x, *public_key);
    auto cy = engine->encrypt(y, *public_key);

    auto product = engine->multiply(*cx, *cy, *relinearization_key);  // relinearized and rescaled
    auto rotated = engine->rotate(*cx, *rotation_key);
    auto result = engine->add(*product, *rotated);
    auto fourth = engine->multiply(*product, *product, *relinearization_key);
    const std::vector<double> sum = engine->decrypt(*result, *secret_key);
    const std::vector<double> power = engine->decrypt(*fourth, *secret_key);
    double sum_error = 0.0;
    double power_error = 0.0;
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double xy = x[k] * y[k];
        sum_error = std::max(sum_error, std::abs(sum[k] - (xy + x[static_cast<std::size_t>((i - 3 + n) % n)])));
        power_error = std::max(power_error, std::abs(power[k] - xy * xy));
    }
    EXPECT_LE(sum_error, 1e-6);
    EXPECT_LE(power_error, 1e-6);

    const auto z = testing::random_complex(n, 73u);
    auto cz = engine->encrypt(z, *public_key);
    auto conjugated = engine->conjugate(*cz, *conjugation_key);
    const std::vector<std::complex<double>> back = engine->decrypt_complex(*conjugated, *secret_key);
    double conjugate_error = 0.0;
    for (std::size_t k = 0; k < z.size(); ++k) {
        conjugate_error = std::max(conjugate_error, std::abs(back[k] - std::conj(z[k])));
    }
    EXPECT_LE(conjugate_error, 1e-6);
}

// Scalars, level changes and the slot sum (copies, then rotations by every power of two) on the same layout.
TEST(BitPackedEngine, ScalarsLevelsAndSlotSums) {
    auto engine = make_engine_for_mode<CKKSEngine>(config_from_tier("bronze", true), "cpu", 0, 4, 0);
    auto secret_key = engine->create_secret_key();
    auto public_key = engine->create_public_key(*secret_key);
    auto rotation_key = engine->create_rotation_key(*secret_key);
    const int n = engine->slot_count();
    const auto x = testing::random_reals(n, 74u);
    auto cx = engine->encrypt(x, *public_key);
    auto error_of = [&](AbstractEngine::Ciphertext& c, auto expected) {
        const std::vector<double> d = engine->decrypt(c, *secret_key);
        double error = 0.0;
        for (int i = 0; i < n; ++i) error = std::max(error, std::abs(d[static_cast<std::size_t>(i)] - expected(i)));
        return error;
    };
    auto shifted = engine->add(*cx, 0.25);
    EXPECT_LE(error_of(*shifted, [&](int i) { return x[static_cast<std::size_t>(i)] + 0.25; }), 1e-6);
    auto scaled = engine->multiply(*cx, 0.5);
    EXPECT_LE(error_of(*scaled, [&](int i) { return x[static_cast<std::size_t>(i)] * 0.5; }), 1e-6);
    for (int level = engine->max_level() - 1; level >= 0; --level) {
        auto down = engine->level_down(*cx, level);
        EXPECT_EQ(down->level(), level);
        EXPECT_LE(error_of(*down, [&](int i) { return x[static_cast<std::size_t>(i)]; }), 1e-6) << level;
    }
    double total = 0.0;
    for (double v : x) total += v;
    auto sum = engine->sum(*cx, *rotation_key);
    EXPECT_LE(error_of(*sum, [&](int) { return total; }), 1e-6);
}

}  // namespace
}  // namespace tamrel::fhe
