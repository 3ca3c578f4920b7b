#pragma once

// The CKKS engine the main-road benchmarks share: ring 2^log_n with `special_primes` special primes under the
// default preset unless told otherwise, 8 workers in "parallel" mode unless told otherwise.

#include <cstdint>
#include <memory>

#include "velmora/ckks/engine/engine.hpp"
#include "velmora/params/config_builders.hpp"
#include "velmora/params/engine_factory.hpp"

namespace tamrel::fhe::bench {

inline std::unique_ptr<CKKSEngine> make_engine(int log_n, int special_primes, const char* mode, int workers = 8,
                                               SchemePreset preset = CKKSConfig{}.preset) {
    CKKSConfig config;
    config.log_coeff_count = log_n;
    config.special_prime_count = special_primes;
    config.preset = preset;
    return make_engine_for_mode<CKKSEngine>(config, mode, workers, 4, 0);
}

/// FNV-1a over every word of the unit, from `h`: a digest that shows whether a change kept an operation's words.
inline std::uint64_t digest_of(const UnitCiphertext& unit, std::uint64_t h = 1469598103934665603ull) {
    for (int p = 0; p < unit.polynomial_count(); ++p) {
        const Polynomial* poly = unit.polynomial(p);
        for (int r = 0; r < poly->row_count(); ++r) {
            for (int j = 0; j < poly->coeff_count(); ++j) h = (h ^ poly->row(r)[j]) * 1099511628211ull;
        }
    }
    return h;
}

}  // namespace tamrel::fhe::bench
