#pragma once

// Timing helpers shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "velmora/params/modular.hpp"
#include "velmora/params/montgomery_ops.hpp"

namespace tamrel::fhe::bench {

struct Timing {
    double min;
    double median;
};

// Minimum and median wall time of `body` in `Unit` (std::micro, std::milli), after one untimed warm-up run
// (caches, allocator, worker pool). Times `min_runs` runs, then goes on while fewer than `max_runs` were taken and
// `budget` has not passed since the first timed run.
template <class Unit>
Timing time_runs(const std::function<void()>& body, int min_runs, int max_runs, std::chrono::milliseconds budget) {
    using clock = std::chrono::steady_clock;
    body();
    std::vector<double> samples;
    const auto start = clock::now();
    while (samples.size() < static_cast<std::size_t>(min_runs) ||
           (samples.size() < static_cast<std::size_t>(max_runs) && clock::now() - start < budget)) {
        const auto t0 = clock::now();
        body();
        samples.push_back(std::chrono::duration<double, Unit>(clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

template <class Unit>
double median_time(const std::function<void()>& body, int min_runs, int max_runs, std::chrono::milliseconds budget) {
    return time_runs<Unit>(body, min_runs, max_runs, budget).median;
}

// Median of exactly `repeats` timed runs.
template <class Unit>
double median_time(const std::function<void()>& body, int repeats) {
    return median_time<Unit>(body, repeats, repeats, std::chrono::milliseconds(0));
}

// -q^-1 mod 2^62 for odd q: the Montgomery constant the CPU kernels take.
inline std::uint64_t montgomery_constant(std::uint64_t q) { return negated_inverse(q) & montgomery_mask; }

}  // namespace tamrel::fhe::bench
