// Plain matrices and products with them: the matrix multiplication key, the plain-matrix encoders, and
// multiply_matrix with a rotation key (numpy matrices) or a matrix multiplication key (encoded matrices).
#include <cstdint>
#include <vector>

#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/convert_numpy.hpp"
#include "velmora/python/docstring.hpp"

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
            py::arg("secret_key").none(false), doc("Engine.create_matrix_multiplication_key"))
        .def(
            "create_matrix_multiplication_key",
            [](AbstractEngine& self, SecretKey& secret_key, Level level) {
                return self.create_matrix_multiplication_key(secret_key, level.value);
            },
            py::arg("secret_key").none(false), py::arg("level"));
}

void bind_encode_to_plain_matrix(EngineClass& engine) {
    bind_plain_encoders<RealArray>(engine, doc("Engine.encode_to_plain_matrix"));
    bind_plain_encoders<ComplexArray>(engine, nullptr);
    bind_plain_encoders_with_indices<RealArray>(engine);
    bind_plain_encoders_with_indices<ComplexArray>(engine);
    bind_plain_encoders_with_default_level<RealArray>(engine);
    bind_plain_encoders_with_default_level<ComplexArray>(engine);
}

void bind_encode_to_light_plain_matrix(EngineClass& engine) {
    bind_light_encoders<RealArray>(engine, doc("Engine.encode_to_light_plain_matrix"));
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
            py::arg("matrix"), py::arg("ciphertext").none(false), py::arg("rotation_key").none(false), doc("Engine.multiply_matrix"))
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
