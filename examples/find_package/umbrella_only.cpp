// A consumer of the installed package that includes the umbrella header alone and calls one operation of each
// family the Python module offers, on both engines: keys, encoding, encryption, arithmetic, rotation, levels,
// polynomials, sums, loading and saving, and the matrix engine's products and rotations.

#include <cmath>
#include <cstdio>
#include <vector>

#include <velmora/velmora.hpp>

namespace {

double max_error(const std::vector<double>& got, const std::vector<double>& expected) {
    double error = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        error = std::fmax(error, std::fabs(got[i] - expected[i]));
    }
    return error;
}

}  // namespace

int main() {
    using namespace tamrel::fhe;

    auto engine = make_engine_for_mode<CKKSEngine>(config_from_max_level(4096, 5), "cpu");
    auto secret_key = engine->create_secret_key();
    auto public_key = engine->create_public_key(*secret_key);
    auto relinearization_key = engine->create_relinearization_key(*secret_key);
    auto rotation_key = engine->create_rotation_key(*secret_key);
    auto conjugation_key = engine->create_conjugation_key(*secret_key);

    const std::size_t n = static_cast<std::size_t>(engine->slot_count());
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::sin(static_cast<double>(i)) * 0.5;
        y[i] = std::cos(static_cast<double>(i)) * 0.5;
    }
    auto plain_y = engine->encode(y);
    auto cx = engine->encrypt(x, *public_key);
    auto cy = engine->encrypt(*plain_y, *secret_key);

    // x*y + rot(x, 5) - conj(y) + 2, then x^2 + x through the polynomial evaluator.
    auto product = engine->multiply(*cx, *cy, *relinearization_key);
    auto rotated = engine->rotate(*cx, *rotation_key, 5);
    auto combined = engine->subtract(*engine->add(*product, *rotated), *engine->conjugate(*cy, *conjugation_key));
    auto shifted = engine->add(*combined, 2.0);
    auto polynomial = engine->evaluate_polynomial(*cx, std::vector<double>{0.0, 1.0, 1.0}, *relinearization_key);
    auto total = engine->sum(*cx, *rotation_key);

    // A ciphertext saved to bytes and loaded back decrypts to the same values.
    std::vector<unsigned char> image(shifted->serialized_nbytes());
    engine->serialize_ciphertext(*shifted, image.data(), image.size());
    auto loaded = engine->deserialize_ciphertext(image.data(), image.size());

    std::vector<double> expected(n), squares(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        expected[i] = x[i] * y[i] + x[(i + n - 5) % n] - y[i] + 2.0;
        squares[i] = x[i] * x[i] + x[i];
        sum += x[i];
    }
    const double ckks_error =
        std::fmax(max_error(engine->decrypt(*loaded, *secret_key), expected),
                  std::fmax(max_error(engine->decrypt(*polynomial, *secret_key), squares),
                            std::fabs(engine->decrypt(*total, *secret_key)[0] - sum) / static_cast<double>(n)));

    // The matrix engine: a Hadamard product and a width rotation on a stack of 16 x 16 matrices.
    auto matrices = new_tarvo_engine(tarvo_config_from_shape(256, 16, 16));
    auto matrix_key = matrices->create_secret_key();
    auto hadamard_key = matrices->create_hadamard_multiplication_key(*matrix_key);
    auto matrix_rotation_key = matrices->create_rotation_key(*matrix_key);
    const std::size_t m = static_cast<std::size_t>(matrices->matrix_slot_count());
    std::vector<double> a(m);
    for (std::size_t i = 0; i < m; ++i) {
        a[i] = std::sin(0.1 * static_cast<double>(i));
    }
    auto ca = matrices->encrypt(a, *matrix_key);
    auto squared = matrices->hadamard_multiply(*ca, *ca, *hadamard_key);
    auto rolled = matrices->width_rotate(*ca, *matrix_rotation_key, 1);
    const std::vector<double> got_squares = matrices->decrypt(*squared, *matrix_key);
    const std::vector<double> got_rolled = matrices->decrypt(*rolled, *matrix_key);
    // A width rotation is numpy's roll along axis 1 of the (depth, height, width) array: whole rows move.
    const std::size_t w = static_cast<std::size_t>(matrices->width());
    const std::size_t h = static_cast<std::size_t>(matrices->height());
    double matrix_error = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t matrix = i - i % (h * w);
        const std::size_t row = (i % (h * w)) / w;
        matrix_error = std::fmax(matrix_error, std::fabs(got_squares[i] - a[i] * a[i]));
        matrix_error = std::fmax(matrix_error, std::fabs(got_rolled[i] - a[matrix + (row + h - 1) % h * w + i % w]));
    }

    std::printf("velmora umbrella consumer: CKKS max error %.3e, matrix max error %.3e\n", ckks_error, matrix_error);
    return ckks_error < 1e-5 && matrix_error < 1e-3 ? 0 : 1;
}
