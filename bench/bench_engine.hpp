#pragma once

// The CKKS engine the main-road benchmarks share: ring 2^log_n with `special_primes` special primes under the
// default preset, 8 workers in "parallel" mode unless told otherwise.

#include <memory>

#include "ckks/engine/engine.hpp"
#include "params/config_builders.hpp"
#include "params/engine_factory.hpp"

namespace tamrel::fhe::bench {

inline std::unique_ptr<CKKSEngine> make_engine(int log_n, int special_primes, const char* mode, int workers = 8) {
    CKKSConfig config;
    config.log_coeff_count = log_n;
    config.special_prime_count = special_primes;
    return make_engine_for_mode<CKKSEngine>(config, mode, workers, 4, 0);
}

}  // namespace tamrel::fhe::bench
