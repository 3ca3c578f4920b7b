// Single-thread timings of the CPU limb kernels: forward and inverse NTT of one limb, a Montgomery product row
// and a full-chain conversion of doubles to residues, for N = 2^14 and 2^16 with 60-bit and 40-bit primes, on
// every path the processor offers (IFMA for the 40-bit primes, plain AVX-512, portable). Prints one table, ready
// for the README; the figure is the median of repeated runs.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/polynomial.hpp"
#include "exec/cpu/conversions.hpp"
#include "exec/cpu/cpu_features.hpp"
#include "exec/cpu/montgomery.hpp"
#include "exec/cpu/ntt.hpp"

namespace {

using namespace tamrel::fhe;

double median_microseconds(const std::function<void()>& body) {
    return bench::median_time<std::micro>(body, 15, 2000, std::chrono::milliseconds(400));
}

// A 64-byte aligned row, as the polynomials hold them.
struct Row {
    std::uint64_t* words;
    explicit Row(int n) : words(allocate_row<std::uint64_t>(static_cast<std::size_t>(n))) {}
    ~Row() { free_row(words); }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    std::uint64_t& operator[](int i) { return words[i]; }
    std::uint64_t* data() { return words; }
};

// Chain of odd moduli near 2^bits (primality does not change the timings).
std::vector<std::uint64_t> chain(int bits, int count) {
    std::vector<std::uint64_t> q;
    for (int i = 0; i < count; ++i) q.push_back((std::uint64_t{1} << bits) - 2 * static_cast<std::uint64_t>(i) * 65536 - 1);
    return q;
}

enum class Path { ifma, avx512, portable };

const char* path_name(Path path) {
    switch (path) {
        case Path::ifma: return "ifma";
        case Path::avx512: return "avx512";
        case Path::portable: break;
    }
    return "portable";
}

void run(int log_n, int bits, Path path) {
    detail::set_vector_path_enabled(path != Path::portable);
    detail::set_ntt_ifma_enabled(path == Path::ifma);
    const int n = 1 << log_n;
    const std::uint64_t q = chain(bits, 1)[0];
    const std::uint64_t k = bench::montgomery_constant(q);
    std::mt19937_64 rng(1);
    Row a(n), b(n), out(n), twiddles(n - 1);
    for (int i = 0; i < n; ++i) {
        a[i] = rng() % (2 * q);
        b[i] = rng() % (2 * q);
        if (i + 1 < n) twiddles[i] = rng() % (2 * q);
    }

    const double ntt = median_microseconds([&] { cpu_ntt(a.data(), out.data(), twiddles.data(), 2 * q, q, k, n, log_n); });
    const double intt = median_microseconds([&] { cpu_intt(a.data(), out.data(), twiddles.data(), 2 * q, q, k, n, log_n); });
    const double mult = median_microseconds([&] { cpu_mont_mult(a.data(), b.data(), out.data(), q, k, n); });

    // Full chain: as many limbs as a 60-bit-prime chain of that ring carries in the largest presets.
    const int limbs = log_n >= 16 ? 24 : 8;
    const std::vector<std::uint64_t> moduli = chain(bits, limbs);
    std::vector<std::unique_ptr<Row>> rows;
    std::vector<std::uint64_t*> table;
    for (int i = 0; i < limbs; ++i) {
        rows.push_back(std::make_unique<Row>(n));
        table.push_back(rows.back()->data());
    }
    std::vector<double> values(n);
    std::normal_distribution<double> gauss(0.0, 1e9);
    for (auto& v : values) v = gauss(rng);
    const double convert = median_microseconds(
        [&] { cpu_double_to_rns(values.data(), table.data(), moduli.data(), limbs, 0, n); });

    std::printf("| 2^%-2d | %2d | %-8s | %9.1f | %9.1f | %9.1f | %3d | %10.1f |\n", log_n, bits,
                path_name(path), ntt, intt, mult, limbs, convert);
}

}  // namespace

int main() {
    std::printf("Single thread, median microseconds per call\n\n");
    std::printf("| N    | q  | path     | NTT       | INTT      | mont_mult | L   | double_to_rns |\n");
    std::printf("|------|----|----------|-----------|-----------|-----------|-----|------------|\n");
    for (int log_n : {14, 16}) {
        for (int bits : {60, 40}) {
            // The 52-bit multiply-add bodies take moduli below 2^50 only.
            if (bits < 50 && cpu_has_avx512_ifma()) run(log_n, bits, Path::ifma);
            if (cpu_has_avx512()) run(log_n, bits, Path::avx512);
            run(log_n, bits, Path::portable);
        }
    }
    detail::set_ntt_ifma_enabled(true);
    return 0;
}
