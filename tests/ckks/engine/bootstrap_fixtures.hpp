#pragma once

// The bootstrapping engine of the tests: preset 7 at ring 2^16 with 8 slots, in "parallel" mode, built once per
// test binary. Its keys are GBs: made on first use and shared, one large form at a time (the tests run in one
// process, which then needs no more memory than its largest test). Skipped in the sanitizer builds, where one
// bootstrap at this ring takes too long.

#include <memory>

#include "tests/ckks/engine/engine_fixtures.hpp"

#if defined(VELMORA_DEBUG_CHECKS)
#define VELMORA_SKIP_HEAVY() GTEST_SKIP() << "ring 2^16: not in the sanitizer build"
#else
#define VELMORA_SKIP_HEAVY() (void)0
#endif

namespace tamrel::fhe::testing_engine {

struct BootstrapSuite {
    BootstrapSuite() {
        RandomSeed seed;
        for (std::size_t i = 0; i < seed.key.size(); ++i) seed.key[i] = static_cast<std::uint32_t>(29 * i + 3);
        engine = std::make_unique<CKKSEngine>(config_for_mode(bootstrap_config(8), "parallel", 4, 4, 0), &seed);
        secret = engine->create_secret_key();
        relinearization = engine->create_relinearization_key(*secret);
        conjugation = engine->create_conjugation_key(*secret);
    }
    // Making one of the three large keys frees the other two; a test holds one of them at a time.
    BootstrapKey& bootstrap_key() {
        if (!bootstrap) {
            lossy.reset();
            rotation.reset();
            bootstrap = engine->create_bootstrap_key(*secret, 1, "medium");
        }
        return *bootstrap;
    }
    LossyBootstrapKey& lossy_key() {
        if (!lossy) {
            bootstrap.reset();
            rotation.reset();
            lossy = engine->create_lossy_bootstrap_key(*secret, 1, "medium");
        }
        return *lossy;
    }
    RotationKey& rotation_key() {
        if (!rotation) {
            bootstrap.reset();
            lossy.reset();
            rotation = engine->create_rotation_key(*secret);
        }
        return *rotation;
    }
    SmallBootstrapKey& small_key() {
        if (!small) small = engine->create_small_bootstrap_key(*secret);
        return *small;
    }
    /// Frees the keys of one form before a test builds the other's.
    void drop_keys() {
        bootstrap.reset();
        lossy.reset();
        rotation.reset();
        small.reset();
    }

    std::unique_ptr<CKKSEngine> engine;
    std::unique_ptr<SecretKey> secret;
    std::unique_ptr<RelinearizationKey> relinearization;
    std::unique_ptr<ConjugationKey> conjugation;
    std::unique_ptr<BootstrapKey> bootstrap;
    std::unique_ptr<LossyBootstrapKey> lossy;
    std::unique_ptr<RotationKey> rotation;
    std::unique_ptr<SmallBootstrapKey> small;
};

inline BootstrapSuite& bootstrap_suite() {
    static BootstrapSuite suite;
    return suite;
}

}  // namespace tamrel::fhe::testing_engine
