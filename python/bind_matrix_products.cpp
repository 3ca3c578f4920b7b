// Plain matrices and products with them: the matrix multiplication key, the plain-matrix encoders, and
// multiply_matrix with a rotation key (numpy matrices) or a matrix multiplication key (encoded matrices).
#include <cstdint>
#include <vector>

#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/convert_numpy.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

/// The (slot_count, slot_count) matrix row by row; the square of the slot count is formed in 64 bits.
template <class Array>
auto matrix_values(const AbstractEngine& engine, const Array& matrix) {
    check_matrix_shape(matrix, engine.slot_count());
    const auto n = static_cast<std::int64_t>(engine.slot_count());
    return numpy_to_padded_vector(matrix, n * n);
}

constexpr const char* key_doc = R"doc(Creates the rotations a plain-matrix product needs.

One fixed rotation key for every baby-step and giant-step amount of the slot count's split (about 2·sqrt(slot_count)
keys).

Args:
    secret_key: the secret key.
    level: the key's level (default: the lower of the plain-matrix cap and the secret key's level; 0 is refused).

Returns:
    MatrixMultiplicationKey: the key for ``multiply_matrix`` with a PlainMatrix or LightPlainMatrix.)doc";

constexpr const char* encode_doc = R"doc(Encodes a square matrix by its diagonals, for ``multiply_matrix``.

Args:
    matrix: a (slot_count, slot_count) float64 or complex128 array.
    level: the matrix's level (default: the plain-matrix cap).
    diagonal_indices: the generalised diagonals d to keep (entries (i + d mod slot_count, i)); each is encoded
        once, whatever the order or repetition of the list. Default: every diagonal.

Returns:
    PlainMatrix: the diagonals in NTT form over the level's primes and the special primes.

Raises:
    RuntimeError: a level outside 1 .. the plain-matrix cap, a diagonal index outside [0, slot_count), or a
        matrix of another shape.)doc";

constexpr const char* encode_light_doc = R"doc(Encodes a square matrix by its diagonals into one prime per diagonal.

The arguments are those of ``encode_to_plain_matrix``. A light plain matrix is moved to the ciphertext's level at
each product.

Returns:
    LightPlainMatrix: the encoded diagonals.)doc";

constexpr const char* multiply_doc = R"doc(Multiplies every unit of a ciphertext by a square matrix: M·x per unit.

A numpy matrix is encoded by the engine at the ciphertext's level (capped) and multiplied with a rotation key; an
encoded PlainMatrix or LightPlainMatrix needs a matrix multiplication key, whose rotations are hoisted.

Returns:
    Ciphertext: a new ciphertext in coefficient form.

Raises:
    RuntimeError: a matrix of another shape, a ciphertext at level 0, a plain matrix without any diagonal, or keys
        the engine refuses.)doc";

template <class Array>
void bind_plain_encoders(EngineClass& engine, const char* doc) {
    engine
        .def(
            "encode_to_plain_matrix",
            [](AbstractEngine& self, const Array& matrix) {
                return released(&self, [&, values = matrix_values(self, matrix)] {
                    return self.encode_to_plain_matrix(values, true);
                });
            },
            py::arg("matrix"), doc)
        .def(
            "encode_to_plain_matrix",
            [](AbstractEngine& self, const Array& matrix, Level level) {
                return released(&self, [&, values = matrix_values(self, matrix)] {
                    return self.encode_to_plain_matrix(values, level.value, true);
                });
            },
            py::arg("matrix"), py::arg("level"));
}

template <class Array>
void bind_plain_encoders_with_indices(EngineClass& engine) {
    engine.def(
        "encode_to_plain_matrix",
        [](AbstractEngine& self, const Array& matrix, Level level, const std::vector<int>& indices) {
            return released(&self, [&, values = matrix_values(self, matrix)] {
                return self.encode_to_plain_matrix(values, level.value, indices);
            });
        },
        py::arg("matrix"), py::arg("level"), py::arg("diagonal_indices"));
}

template <class Array>
void bind_plain_encoders_with_default_level(EngineClass& engine) {
    engine.def(
        "encode_to_plain_matrix",
        [](AbstractEngine& self, const Array& matrix, const std::vector<int>& indices) {
            return released(&self, [&, values = matrix_values(self, matrix)] {
                return self.encode_to_plain_matrix(values, indices);
            });
        },
        py::arg("matrix"), py::arg("diagonal_indices"));
}

template <class Array>
void bind_light_encoders(EngineClass& engine, const char* doc) {
    engine
        .def(
            "encode_to_light_plain_matrix",
            [](AbstractEngine& self, const Array& matrix) {
                return released(&self, [&, values = matrix_values(self, matrix)] {
                    return self.encode_to_light_plain_matrix(values);
                });
            },
            py::arg("matrix"), doc)
        .def(
            "encode_to_light_plain_matrix",
            [](AbstractEngine& self, const Array& matrix, Level level) {
                return released(&self, [&, values = matrix_values(self, matrix)] {
                    return self.encode_to_light_plain_matrix(values, level.value);
                });
            },
            py::arg("matrix"), py::arg("level"));
}

template <class Array>
void bind_light_encoders_with_indices(EngineClass& engine) {
    engine.def(
        "encode_to_light_plain_matrix",
        [](AbstractEngine& self, const Array& matrix, Level level, const std::vector<int>& indices) {
            return released(&self, [&, values = matrix_values(self, matrix)] {
                return self.encode_to_light_plain_matrix(values, level.value, indices);
            });
        },
        py::arg("matrix"), py::arg("level"), py::arg("diagonal_indices"));
}

template <class Array>
void bind_light_encoders_with_default_level(EngineClass& engine) {
    engine.def(
        "encode_to_light_plain_matrix",
        [](AbstractEngine& self, const Array& matrix, const std::vector<int>& indices) {
            return released(&self, [&, values = matrix_values(self, matrix)] {
                return self.encode_to_light_plain_matrix(values, indices);
            });
        },
        py::arg("matrix"), py::arg("diagonal_indices"));
}

}  // namespace

void bind_matrix_multiplication_key(EngineClass& engine) {
    engine
        .def(
            "create_matrix_multiplication_key",
            [](AbstractEngine& self, SecretKey& secret_key) {
                return self.create_matrix_multiplication_key(secret_key);
            },
            py::arg("secret_key").none(false), key_doc)
        .def(
            "create_matrix_multiplication_key",
            [](AbstractEngine& self, SecretKey& secret_key, Level level) {
                return self.create_matrix_multiplication_key(secret_key, level.value);
            },
            py::arg("secret_key").none(false), py::arg("level"));
}

void bind_encode_to_plain_matrix(EngineClass& engine) {
    bind_plain_encoders<RealArray>(engine, encode_doc);
    bind_plain_encoders<ComplexArray>(engine, nullptr);
    bind_plain_encoders_with_indices<RealArray>(engine);
    bind_plain_encoders_with_indices<ComplexArray>(engine);
    bind_plain_encoders_with_default_level<RealArray>(engine);
    bind_plain_encoders_with_default_level<ComplexArray>(engine);
}

void bind_encode_to_light_plain_matrix(EngineClass& engine) {
    bind_light_encoders<RealArray>(engine, encode_light_doc);
    bind_light_encoders<ComplexArray>(engine, nullptr);
    bind_light_encoders_with_indices<RealArray>(engine);
    bind_light_encoders_with_indices<ComplexArray>(engine);
    bind_light_encoders_with_default_level<RealArray>(engine);
    bind_light_encoders_with_default_level<ComplexArray>(engine);
}

void bind_multiply_matrix(EngineClass& engine) {
    engine
        .def(
            "multiply_matrix",
            [](AbstractEngine& self, const RealArray& matrix, Ciphertext& ciphertext, RotationKey& key) {
                return released(&self, [&, values = matrix_values(self, matrix)] {
                    return self.multiply_matrix(values, ciphertext, key);
                });
            },
            py::arg("matrix"), py::arg("ciphertext").none(false), py::arg("rotation_key").none(false), multiply_doc)
        .def(
            "multiply_matrix",
            [](AbstractEngine& self, const ComplexArray& matrix, Ciphertext& ciphertext, RotationKey& key) {
                return released(&self, [&, values = matrix_values(self, matrix)] {
                    return self.multiply_matrix(values, ciphertext, key);
                });
            },
            py::arg("matrix"), py::arg("ciphertext").none(false), py::arg("rotation_key").none(false))
        .def(
            "multiply_matrix",
            [](AbstractEngine& self, PlainMatrix& matrix, Ciphertext& ciphertext, MatrixMultiplicationKey& key) {
                return self.multiply_matrix(matrix, ciphertext, key);
            },
            py::arg("plain_matrix").none(false), py::arg("ciphertext").none(false),
            py::arg("matrix_multiplication_key").none(false))
        .def(
            "multiply_matrix",
            [](AbstractEngine& self, LightPlainMatrix& matrix, Ciphertext& ciphertext, MatrixMultiplicationKey& key) {
                return self.multiply_matrix(matrix, ciphertext, key);
            },
            py::arg("light_plain_matrix").none(false), py::arg("ciphertext").none(false),
            py::arg("matrix_multiplication_key").none(false));
}

}  // namespace tamrel::fhe::python
