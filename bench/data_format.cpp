// Throughput of saving and loading a ciphertext image, into memory and through a file: median of repeated runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "velmora/core/unit_text.hpp"

using namespace tamrel::fhe;

namespace {

double median_milliseconds(const std::function<void()>& run, int repeats) {
    return bench::median_time<std::milli>(run, repeats);
}

std::unique_ptr<UnitCiphertext> ciphertext(int log_n, int rows) {
    const int n = 1 << log_n;
    std::mt19937_64 rng(1);
    Data::PolynomialList polys;
    for (int p = 0; p < 2; ++p) {
        auto poly = std::make_unique<Polynomial>(0, static_cast<std::uint8_t>(rows), DataFlag::ntt, n);
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < n; ++j) poly->row(r)[j] = rng();
        }
        polys.push_back(std::move(poly));
    }
    return std::make_unique<UnitCiphertext>(std::move(polys), DataFlag::ntt, 6, static_cast<std::uint8_t>(log_n - 1),
                                            static_cast<std::uint8_t>(log_n), 1, 0, static_cast<std::uint8_t>(rows - 2),
                                            static_cast<std::uint8_t>(rows), n, 0x1p40L);
}

void row(const char* operation, int log_n, int rows, std::size_t bytes, double ms) {
    std::printf("%-22s %6d %5d %12zu %10.2f %10.0f\n", operation, log_n, rows, bytes, ms, bytes / ms / 1e3);
}

}  // namespace

int main() {
    std::printf("%-22s %6s %5s %12s %10s %10s\n", "operation", "log N", "rows", "bytes", "median ms", "MB/s");
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velmora_bench_" + std::to_string(::getpid()) + ".bin")).string();
    for (const auto& [log_n, rows] : {std::pair{14, 8}, std::pair{16, 24}}) {
        auto ct = ciphertext(log_n, rows);
        const std::size_t size = ct->serialized_nbytes();
        std::vector<unsigned char> buffer(size);
        row("serialize", log_n, rows, size, median_milliseconds([&] { ct->serialize(buffer.data(), size); }, 9));
        row("deserialize", log_n, rows, size,
            median_milliseconds([&] { UnitCiphertext::deserialize(buffer.data(), size); }, 9));
        row("write file", log_n, rows, size, median_milliseconds([&] { ct->write(path); }, 5));
        row("read file", log_n, rows, size, median_milliseconds([&] { UnitCiphertext::read(path); }, 5));
    }
    std::filesystem::remove(path);
    return 0;
}
