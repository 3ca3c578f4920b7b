#pragma once

// An engine with several levels and its keys, shared by the evaluation tests: N = 2^14, 16 slots, a
// one-more-level preset (so the top chain's special case is reachable).

#include <memory>
#include <string>
#include <vector>

#include "tests/ckks/engine/engine_fixtures.hpp"

namespace tamrel::fhe::testing_engine {

inline CKKSConfig evaluation_config(const std::string& mode) {
    CKKSConfig config;
    config.log_coeff_count = 14;
    config.log_slot_count = 4;
    config.preset = 6;
    return config_for_mode(config, mode, mode == "parallel" ? 4 : 64, 4, 0);
}

struct EvaluationSuite {
    explicit EvaluationSuite(const std::string& mode) {
        RandomSeed seed;
        for (std::size_t i = 0; i < seed.key.size(); ++i) seed.key[i] = static_cast<std::uint32_t>(91 * i + 5);
        engine = std::make_unique<CKKSEngine>(evaluation_config(mode), &seed);
        secret = engine->create_secret_key();
        pk = engine->create_public_key(*secret);
        relinearization = engine->create_relinearization_key(*secret);
    }
    int slots() const { return engine->slot_count(); }
    /// Made on first use: a rotation key is 13 key-switching keys.
    RotationKey& rotation() {
        if (!rotation_key) rotation_key = engine->create_rotation_key(*secret);
        return *rotation_key;
    }
    ConjugationKey& conjugation() {
        if (!conjugation_key) conjugation_key = engine->create_conjugation_key(*secret);
        return *conjugation_key;
    }

    using Ciphertext = AbstractEngine::Ciphertext;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, int level) {
        return engine->encrypt(values, *pk, level);
    }
    std::vector<double> decrypt(Ciphertext& c) { return engine->decrypt(c, *secret); }
    std::vector<std::complex<double>> decrypt_complex(Ciphertext& c) { return engine->decrypt_complex(c, *secret); }

    std::unique_ptr<CKKSEngine> engine;
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<PublicKey> pk;
    std::unique_ptr<RelinearizationKey> relinearization;
    std::unique_ptr<RotationKey> rotation_key;
    std::unique_ptr<ConjugationKey> conjugation_key;
};

/// The "cpu" suite, built once per test binary.
inline EvaluationSuite& evaluation_suite() {
    static EvaluationSuite suite("cpu");
    return suite;
}

/// Tests on the "cpu" suite: the suite `s`, its engine `e` and its slot count `n`.
class EvaluationTest : public ::testing::Test {
protected:
    EvaluationSuite& s = evaluation_suite();
    CKKSEngine& e = *s.engine;
    const int n = s.slots();
};

/// Every word of the unit, in order, appended to `words`.
template <class Unit>
void append_words(const Unit& unit, std::vector<std::uint64_t>& words) {
    for (int p = 0; p < unit.polynomial_count(); ++p) {
        const Polynomial* poly = unit.polynomial(p);
        for (int r = 0; r < poly->row_count(); ++r) {
            words.insert(words.end(), poly->row(r), poly->row(r) + poly->coeff_count());
        }
    }
}

/// Every word of the unit, in order.
template <class Unit>
std::vector<std::uint64_t> words_of_unit(const Unit& unit) {
    std::vector<std::uint64_t> words;
    append_words(unit, words);
    return words;
}

/// Every word of every unit, in order.
template <class Unit>
std::vector<std::uint64_t> words_of_text(const LongText<Unit>& text) {
    std::vector<std::uint64_t> words;
    for (const auto& unit : text.units()) append_words(*unit, words);
    return words;
}

/// values[i] moved to (i + delta) mod n inside each block of n.
template <class T>
std::vector<T> roll_units(const std::vector<T>& values, int delta, int n) {
    std::vector<T> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t block = i / static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
        const int j = static_cast<int>(i - block);
        out[block + static_cast<std::size_t>(((j + delta) % n + n) % n)] = values[i];
    }
    return out;
}

}  // namespace tamrel::fhe::testing_engine
