// The main road from C++: build an engine, make keys, encrypt two vectors, compute x*y + rot(x, 3) on the
// ciphertexts, decrypt, and compare with the same computation on the plain values.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>
#include <vector>

#include <velmora/velmora.hpp>

int main() {
    using namespace tamrel::fhe;

    // 4096 slots, five levels of multiplication, computed on the calling thread. The options are the defaults,
    // named here: "parallel" reads thread_count (0: four workers), "gpu" all three.
    const EngineOptions options{.thread_count = 0, .cuda_grid_size_multiplier = 4, .device_id = 0};
    auto engine = make_engine_for_mode<CKKSEngine>(config_from_max_level(4096, 5), "cpu", options);
    auto secret_key = engine->create_secret_key();
    auto public_key = engine->create_public_key(*secret_key);
    auto relinearization_key = engine->create_relinearization_key(*secret_key);
    auto rotation_key = engine->create_fixed_rotation_key(*secret_key, 3);

    const int n = engine->slot_count();
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] = uniform(rng);
        y[static_cast<std::size_t>(i)] = uniform(rng);
    }

    auto cx = engine->encrypt(x, *public_key);
    auto cy = engine->encrypt(y, *public_key);
    auto product = engine->multiply(*cx, *cy, *relinearization_key);  // relinearized and rescaled
    auto rotated = engine->rotate(*cx, *rotation_key);
    auto result = engine->add(*product, *rotated);
    const std::vector<double> decrypted = engine->decrypt(*result, *secret_key);

    // Rotation by 3 moves slot i to slot i + 3.
    double error = 0.0;
    for (int i = 0; i < n; ++i) {
        const double expected = x[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i)] +
                                x[static_cast<std::size_t>((i - 3 + n) % n)];
        error = std::max(error, std::abs(decrypted[static_cast<std::size_t>(i)] - expected));
    }
    // Levels are std::uint8_t, which a stream prints as a character: level_text (or a cast to int) gives digits.
    std::cout << "velmora: " << n << " slots, max level " << engine->max_level() << ", result at level "
              << level_text(*result) << '\n';
    std::printf("max error of x*y + rot(x, 3) against the plain computation: %.3e\n", error);
    return error < 1e-6 ? 0 : 1;
}
