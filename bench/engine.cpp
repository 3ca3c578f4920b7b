// Engine-level timings of the main road for one full slot vector: encode + encrypt with the public key, and
// decrypt + decode, at (log N, special primes) = (14, 1) and (16, 4) under the default preset, in "cpu" mode
// and in "parallel" mode with 8 worker threads. Prints one table; each figure is the median of repeated runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_engine.hpp"
#include "bench/bench_util.hpp"
#include "velmora/ckks/engine/engine.hpp"

namespace {

using namespace tamrel::fhe;

double median_milliseconds(const std::function<void()>& body) {
    return bench::median_time<std::milli>(body, 5, 200, std::chrono::seconds(2));
}

void run(int log_n, int special_primes, const char* mode) {
    auto engine = bench::make_engine(log_n, special_primes, mode);
    auto sk = engine->create_secret_key();
    auto pk = engine->create_public_key(*sk);

    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> values(static_cast<std::size_t>(engine->slot_count()));
    for (double& x : values) x = d(rng);

    std::unique_ptr<LongText<UnitCiphertext>> ct;
    const double encrypt_ms = median_milliseconds([&] { ct = engine->encrypt(values, *pk); });
    double error = 0.0;
    const double decrypt_ms = median_milliseconds([&] {
        const std::vector<double> back = engine->decrypt(*ct, *sk);
        error = 0.0;
        for (std::size_t i = 0; i < values.size(); ++i) error = std::max(error, std::abs(back[i] - values[i]));
    });
    std::printf("| %2d | %d | %-8s | %5d | %6d | %10.2f | %10.2f | %8.1e |\n", log_n, special_primes, mode,
                engine->max_level(), engine->slot_count(), encrypt_ms, decrypt_ms, error);
}

}  // namespace

int main() {
    std::printf("| log N | special | mode | level | slots | encode+encrypt ms | decrypt+decode ms | max error |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& [log_n, special] : {std::pair{14, 1}, std::pair{16, 4}}) {
        for (const char* mode : {"cpu", "parallel"}) run(log_n, special, mode);
    }
    return 0;
}
