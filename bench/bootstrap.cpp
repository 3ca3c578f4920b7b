// Full-slot bootstrapping at preset 7 (ring 2^16, 2^15 slots, the default stage count 3, bootstrap-key form) in
// "cpu" mode and in "parallel" mode with 8 worker threads: key generation time, key memory, the median time of a
// refresh, peak resident memory, and precision over random real inputs in [-1, 1] (mean and worst slot, in
// bits: -log2 of the absolute error). One mode per run (`bootstrap cpu` or `bootstrap parallel`; both when
// none is given, the second then reports the peak of both) since the keys take about 13 GB. `bootstrap cpu 4096`
// runs at 4096 slots, `bootstrap cpu 0 1` once at full slots, `bootstrap parallel 0 1 4` with 4 workers. The
// engine is seeded, so the digest of the first refresh's words shows whether a change kept them.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_engine.hpp"
#include "velmora/ckks/context/context.hpp"
#include "velmora/ckks/engine/engine.hpp"
#include "velmora/params/config_builders.hpp"
#include "velmora/params/engine_factory.hpp"

namespace {

using namespace tamrel::fhe;
using Ciphertext = AbstractEngine::Ciphertext;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double gigabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

// The unit digests chained, first unit first.
std::uint64_t digest_of(Ciphertext& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (int u = 0; u < text.size(); ++u) h = bench::digest_of(*text[u], h);
    return h;
}

double peak_resident_gigabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);  // kilobytes on Linux
}

void run(const std::string& mode, int runs, int slots, int workers) {
    const int threads = mode == "cpu" ? 1 : workers;
    const CKKSConfig config = slots > 0 ? bootstrap_config(slots) : bootstrap_config();
    RandomSeed seed;
    for (std::size_t i = 0; i < seed.key.size(); ++i) seed.key[i] = static_cast<std::uint32_t>(7 * i + 1);
    auto engine = std::make_unique<CKKSEngine>(config_for_mode(config, mode, threads, 4, 0), &seed);
    const int stage_count = 3;
    const int n = engine->slot_count();
    auto t0 = Clock::now();
    auto secret = engine->create_secret_key();
    auto relinearization = engine->create_relinearization_key(*secret);
    auto conjugation = engine->create_conjugation_key(*secret);
    auto key = engine->create_bootstrap_key(*secret, stage_count, "medium");
    const double keygen = seconds_since(t0);
    const double key_memory = gigabytes(key->nbytes() + relinearization->nbytes() + conjugation->nbytes());

    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> times;
    double error_sum = 0, worst = 0;
    int out_level = 0;
    std::uint64_t digest = 0;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> values(static_cast<std::size_t>(n));
        for (double& v : values) v = uniform(rng);
        auto x = engine->encrypt(values, *secret, 0);
        t0 = Clock::now();
        auto refreshed = engine->bootstrap(*x, *relinearization, *conjugation, *key);
        times.push_back(seconds_since(t0));
        out_level = refreshed->level();
        if (r == 0) digest = digest_of(*refreshed);
        const auto got = engine->decrypt(*refreshed, *secret);
        for (int i = 0; i < n; ++i) {
            const double e = std::abs(got[static_cast<std::size_t>(i)] - values[static_cast<std::size_t>(i)]);
            error_sum += e;
            worst = std::max(worst, e);
        }
    }
    std::sort(times.begin(), times.end());
    const double mean = error_sum / (static_cast<double>(n) * runs);
    std::printf("| %-8s | %d | %d | %d | %2d | %7.1f | %6.2f | %6.2f | %5.2f | %5.1f | %5.1f | %5.2f | %016llx |\n",
                mode.c_str(), threads, n, stage_count, out_level, keygen, times[times.size() / 2], times.front(),
                key_memory, -std::log2(mean), -std::log2(worst), peak_resident_gigabytes(),
                static_cast<unsigned long long>(digest));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    std::printf("| mode | threads | slots | stages | out level | keygen s | bootstrap s (median) | min s | "
                "key GB | mean bits | worst bits | peak RSS GB | digest |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // A smaller slot count (second argument) keeps profiling runs short.
    const int slots = argc > 2 ? std::atoi(argv[2]) : 0;
    const int workers = argc > 4 ? std::atoi(argv[4]) : 8;
    if (runs < 1 || workers < 1) return 1;
    if (argc > 1) {
        run(argv[1], runs, slots, workers);
    } else {
        for (const char* mode : {"cpu", "parallel"}) run(mode, runs, slots, workers);
    }
    return 0;
}
