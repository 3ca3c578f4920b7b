#include "velmora/matrix/tarvo_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "velmora/core/secure_memory.hpp"

#include "tests/core/row_releases.hpp"
#include "tests/matrix/stack_fixtures.hpp"
#include "tests/params/expect_message.hpp"

namespace tamrel::fhe {
namespace {

using testing::Complex;
using testing::max_error;
using testing::random_stack;
using testing::Stack;
using testing::throws_with;

// 256 matrices of 16 x 16: levels 0 and 1.
TarvoEngine& small_engine() {
    static const std::unique_ptr<TarvoEngine> engine = new_tarvo_engine(tarvo_config_from_shape(256, 16, 16));
    return *engine;
}

SecretKey4D& small_secret() {
    static const std::unique_ptr<SecretKey4D> key = small_engine().create_secret_key();
    return *key;
}

Stack matmul(const TarvoEngine& engine, const Stack& a, const Stack& b) {
    const int w = engine.width();
    Stack out(a.size());
    for (int z = 0; z < engine.depth(); ++z)
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < w; ++y) {
                Complex sum = 0;
                for (int t = 0; t < w; ++t) sum += a[(z * w + x) * w + t] * b[(z * w + t) * w + y];
                out[(z * w + x) * w + y] = sum;
            }
    return out;
}

constexpr double product_tolerance = 1e-5;
// Level 0 of the small shape decodes at a smaller scale: errors up to 5e-8 seen.
constexpr double level_zero_tolerance = 1e-6;

TEST(MatrixEngine, BuildsThroughTheFactory) {
    const TarvoEngine& engine = small_engine();
    EXPECT_EQ(engine.max_level(), 1);
    EXPECT_EQ(engine.matrix_slot_count(), 65536);
    EXPECT_EQ(engine.normalize_width_shift(-1), 15);
    EXPECT_EQ(engine.normalize_depth_shift(-256), 0);
    EXPECT_EQ(engine.normalize_height_shift(19), 3);
    TarvoConfig unknown = tarvo_config_from_shape(256, 16, 16);
    unknown.mode = 0;
    EXPECT_TRUE(throws_with<std::invalid_argument>([&] { TarvoEngine{unknown}; }, "Not supported mode"));
}

TEST(MatrixEngine, CheckMessagesNameTheOperationAndTheOperand) {
    TarvoEngine& engine = small_engine();
    SecretKey4D& sk = small_secret();
    const Stack a = random_stack(engine, 1);
    auto x = engine.encrypt(a, sk);
    auto rescaled = engine.rescale(*x);
    auto low = engine.level_down(*x, 0);
    auto p = engine.encode(a);
    const auto expect = [](auto&& call, const std::string& message) {
        EXPECT_TRUE(throws_with<std::runtime_error>(call, message));
    };
    expect([&] { engine.add(*x, *rescaled); }, "Add Ciphertexts: the second input ciphertext should not be rescaled.");
    expect([&] { engine.decrypt(*rescaled, sk); },
           "Decrypt Ciphertext To Double Vector: the input ciphertext should not be rescaled.");
    expect([&] { engine.hadamard_multiply(*low, *p); },
           "Hadamard Multiply Ciphertext And Plaintext: the input ciphertext should have a positive level.");
    expect([&] { engine.rescale(*low); }, "Rescale Ciphertext: the input ciphertext should have a positive level.");
    expect([&] { engine.level_down(*x, 2); }, "Level Down Ciphertext: the target level cannot be reached.");
    expect([&] { engine.encode(a, 2); },
           "Encode Complex Double Vector To Plaintext: the target level cannot be reached with the current engine "
           "parameters.");
    expect([&] { engine.create_secret_key(-1); },
           "Create Secret Key: the target level cannot be reached with the current engine parameters.");
    const auto low_key = engine.create_secret_key(0);
    expect([&] { engine.encrypt(a, *low_key, 1); },
           "Encode Complex Double Vector To Ciphertext With Secret Key: the target level cannot be reached with the "
           "provided keys.");
    expect([&] { engine.decrypt(*x, *low_key); },
           "Decrypt Ciphertext To Double Vector: the level of the input ciphertext is greater than that of the input "
           "secret key.");
    expect([&] { engine.create_rotation_key(*low_key, 1); },
           "Create Rotation Key: the target level cannot be reached with the provided keys.");
    Stack too_long(a.size() + 1);
    expect([&] { engine.add(*x, too_long); },
           "Add Ciphertext And Complex Double Vector: the given input is too long to be processed.");
    expect([&] { engine.subtract(Stack(17), *x); },
           "Encode Complex Double Vector To Plaintext: the given matrix is not in the required shape.");
    // Keys of another ring are refused by kind.
    TarvoEngine other{tarvo_config_from_shape(16, 256, 256)};
    const auto foreign = other.create_secret_key();
    expect([&] { engine.encrypt(a, *foreign); },
           "Encode Complex Double Vector To Ciphertext With Secret Key: the input secret key is not compatible with "
           "this engine.");
    expect([&] { other.clone(*x); }, "Clone Ciphertext: the input ciphertext is not compatible with this engine.");
}

TEST(MatrixEngine, ThirdAndFourthInputsAreNamedByOrdinal) {
    TarvoEngine& engine = small_engine();
    auto x = engine.encrypt(random_stack(engine, 2), small_secret());
    auto r = engine.rescale(*x);
    const TextInterface4D* inputs[] = {x.get(), x.get(), x.get(), r.get()};
    EXPECT_TRUE(throws_with<std::runtime_error>(
        [&] { engine.checks().check_inputs("Op", inputs, {matrix_requirement::not_rescaled}); },
        "Op: the 4th input ciphertext should not be rescaled."));
    EXPECT_TRUE(throws_with<std::runtime_error>(
        [&] { engine.checks().check_inputs("Op", inputs, {matrix_requirement::same_rescaled_state}); },
        "Op: the rescaled state of the input ciphertexts does not match."));
}

using testing_rows::OwnerReleases;

// Operations on ciphertexts and evaluation keys alone free their temporaries unwiped, and their results stay public
// wherever they are dropped; whatever touches the secret key or a message is still wiped.
TEST(MatrixEngine, CiphertextOperationsSkipTheWipeAndMessagesDoNot) {
    TarvoEngine& engine = small_engine();
    SecretKey4D& sk = small_secret();
    const Stack a = random_stack(engine, 11), b = random_stack(engine, 12);
    const auto matrix_key = engine.create_matrix_multiplication_key(sk, 0);
    const auto hadamard_key = engine.create_hadamard_multiplication_key(sk, 0);
    const auto rotation_key = engine.create_rotation_key(sk);
    const auto conjugation_key = engine.create_conjugate_transposition_key(sk);
    auto x = engine.encrypt(a, sk);
    auto z = engine.encrypt(b, sk);
    using Make = std::function<TarvoEngine::Owned<Ciphertext4D>()>;
    const struct {
        const char* name;
        Make make;
    } public_cases[] = {
        {"matrix product", [&] { return engine.matrix_multiply(*x, *z, *matrix_key); }},
        {"Hadamard product", [&] { return engine.hadamard_multiply(*x, *z, *hadamard_key); }},
        {"width rotation by 3", [&] { return engine.width_rotate(*x, *rotation_key, 3); }},
        {"depth rotation by 5", [&] { return engine.depth_rotate(*x, *rotation_key, 5); }},
        {"height rotation", [&] { return engine.height_rotate(*x, 1); }},
        {"conjugate transposition", [&] { return engine.conjugate_transpose(*x, *conjugation_key); }},
        {"sum", [&] { return engine.add(*x, *z); }},
        {"rescale", [&] { return engine.rescale(*x); }},
        {"level down", [&] { return engine.level_down(*x, 0); }},
        {"clone", [&] { return engine.clone(*x); }},
    };
    for (const auto& c : public_cases) {
        SCOPED_TRACE(c.name);
        const OwnerReleases releases;
        c.make().reset();
        EXPECT_EQ(releases.wiped(), 0);
        EXPECT_GT(releases.not_wiped(), 0);
    }
    const struct {
        const char* name;
        std::function<void()> run;
    } secret_cases[] = {
        {"encryption", [&] { engine.encrypt(a, sk); }},
        {"decryption", [&] { engine.decrypt_complex(*x, sk); }},
        {"product with a message", [&] { engine.hadamard_multiply(*x, b); }},
        {"key generation", [&] { engine.create_conjugate_transposition_key(sk); }},
    };
    for (const auto& c : secret_cases) {
        SCOPED_TRACE(c.name);
        const OwnerReleases releases;
        c.run();
        EXPECT_GT(releases.wiped(), 0);
    }
    const auto product = engine.matrix_multiply(*x, *z, *matrix_key);
    EXPECT_FALSE(PublicRowScope::open());
    EXPECT_TRUE(product->polynomial(0).public_rows());
    EXPECT_FALSE(x->polynomial(0).public_rows());
}

// A rescaled ciphertext holds one prime fewer than the level it reports: a level change to that level would have to
// add a prime back.
TEST(MatrixEngine, LevelDownOfARescaledCiphertextStopsBelowItsReportedLevel) {
    TarvoEngine& engine = small_engine();
    const Stack a = random_stack(engine, 3);
    auto x = engine.encrypt(a, small_secret());
    auto rescaled = engine.rescale(*x);
    ASSERT_EQ(rescaled->level(), 1);
    EXPECT_TRUE(throws_with<std::runtime_error>([&] { engine.level_down(*rescaled, 1); },
                                                "Level Down Ciphertext: the target level cannot be reached."));
    auto down = engine.level_down(*rescaled, 0);
    EXPECT_EQ(down->level(), 0);
    EXPECT_LT(max_error(engine.decrypt_complex(*down, small_secret()), a), level_zero_tolerance);
}

// A real ciphertext summed with a complex operand holds complex values: the result carries the complex-message
// flag, by which Python decodes it as complex, and keeps the imaginary parts.
TEST(MatrixEngine, SumsWithAComplexOperandAreComplex) {
    TarvoEngine& engine = small_engine();
    SecretKey4D& sk = small_secret();
    const Stack z = random_stack(engine, 9);
    std::vector<double> a(z.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = z[(i + 7) % z.size()].real();
    auto x = engine.encrypt(a, sk);
    auto p = engine.encode(z);
    ASSERT_FALSE(is_complex(x->flags()));
    Stack sum(z.size()), difference(z.size()), reverse(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
        sum[i] = a[i] + z[i];
        difference[i] = a[i] - z[i];
        reverse[i] = z[i] - a[i];
    }
    const struct {
        const char* name;
        std::unique_ptr<Ciphertext4D> result;
        const Stack& expected;
    } cases[] = {
        {"ciphertext + plaintext", engine.add(*x, *p), sum},
        {"plaintext + ciphertext", engine.add(*p, *x), sum},
        {"ciphertext - plaintext", engine.subtract(*x, *p), difference},
        {"plaintext - ciphertext", engine.subtract(*p, *x), reverse},
        {"ciphertext + vector", engine.add(*x, z), sum},
        {"vector + ciphertext", engine.add(z, *x), sum},
        {"ciphertext - vector", engine.subtract(*x, z), difference},
        {"vector - ciphertext", engine.subtract(z, *x), reverse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_complex(c.result->flags()));
        EXPECT_LT(max_error(engine.decrypt_complex(*c.result, sk), c.expected), 1e-8);
    }
    // A real operand leaves a real sum real.
    EXPECT_FALSE(is_complex(engine.add(*x, a)->flags()));
    EXPECT_FALSE(is_complex(engine.subtract(a, *x)->flags()));
}

// The matrix product switches its right operand with the conjugate transposition key before the product: an
// operand one level above the key is rescaled first, so the switch never reads key rows the key lacks.
TEST(MatrixEngine, MatrixProductWithOperandsAboveTheKey) {
    TarvoEngine& engine = small_engine();
    SecretKey4D& sk = small_secret();
    const Stack a = random_stack(engine, 4), b = random_stack(engine, 5);
    const auto key = engine.create_matrix_multiplication_key(sk, 0);
    auto x = engine.encrypt(a, sk);
    auto z = engine.encrypt(b, sk);
    auto product = engine.matrix_multiply(*x, *z, *key);
    EXPECT_EQ(product->level(), 0);
    EXPECT_LT(max_error(engine.decrypt_complex(*product, sk), matmul(engine, a, b)), product_tolerance);
    auto p = engine.encode(a);
    auto left = engine.matrix_multiply(*p, *z, *key);
    EXPECT_LT(max_error(engine.decrypt_complex(*left, sk), matmul(engine, a, b)), product_tolerance);
    auto vector_left = engine.matrix_multiply(b, *x, *key);
    EXPECT_LT(max_error(engine.decrypt_complex(*vector_left, sk), matmul(engine, b, a)), product_tolerance);
}

// A host engine computes on host rows: objects left on a device (here the host runtime's) are brought back first,
// for every operation, clones and decodes included.
TEST(MatrixEngine, HostEngineBringsDeviceObjectsBack) {
    TarvoEngine& engine = small_engine();
    SecretKey4D& sk = small_secret();
    const Stack a = random_stack(engine, 8);
    const auto stale = [](Data4D& data) {
        data.to_device(0);
        for (int i = 0; i < data.polynomial_count(); ++i) {
            std::fill_n(data.polynomial(i).row(0), data.coeff_count(), std::uint64_t{0});
        }
    };
    auto x = engine.encrypt(a, sk);
    stale(*x);
    auto copy = engine.clone(*x);
    EXPECT_FALSE(x->is_cuda());
    EXPECT_LT(max_error(engine.decrypt_complex(*copy, sk), a), 1e-8);
    auto p = engine.encode(a);
    stale(*p);
    EXPECT_LT(max_error(engine.decode_complex(*p), a), 1e-8);
    EXPECT_FALSE(p->is_cuda());
}

// Default shape: levels 0 to 6.
TEST(MatrixEngine, KeyLevelAllowanceUsesTheLevelWhereTheKeyIsUsed) {
#ifdef VELMORA_DEBUG_CHECKS
    GTEST_SKIP() << "default shape not run under the sanitizers";
#endif
    const auto engine = new_tarvo_engine(TarvoConfig{});
    const auto sk = engine->create_secret_key();
    const Stack a = random_stack(*engine, 6), b = random_stack(*engine, 7);
    auto x = engine->encrypt(a, *sk, 5);
    auto z = engine->encrypt(b, *sk, 3);
    const auto key = engine->create_hadamard_multiplication_key(*sk, 2);
    auto product = engine->hadamard_multiply(*x, *z, *key);
    EXPECT_EQ(product->level(), 2);
    Stack expected(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) expected[i] = a[i] * b[i];
    EXPECT_LT(max_error(engine->decrypt_complex(*product, *sk), expected), product_tolerance);
    auto high = engine->encrypt(b, *sk, 4);
    EXPECT_TRUE(throws_with<std::runtime_error>(
        [&] { engine->hadamard_multiply(*x, *high, *key); },
        "Hadamard Multiply Ciphertexts Then Relinearize: the level of the input ciphertext is greater than that of "
        "the input trio to duo key."));
}

}  // namespace
}  // namespace tamrel::fhe
