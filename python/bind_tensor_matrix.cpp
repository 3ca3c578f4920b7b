// Square PyTorch tensors as plain matrices, and the product of a tensor matrix and a ciphertext.
#include <vector>

#include "velmora/python/bind_tensor.hpp"
#include "velmora/python/convert_tensor.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

constexpr const char* encode_matrix_tensor_doc = R"doc(Encodes a square PyTorch tensor into a plain matrix, by its diagonals.

The tensor must be of shape (slot_count, slot_count); it is read in place when it is a contiguous float64 or
complex128 tensor, and converted otherwise (other real dtypes to float64, complex64 to complex128, other layouts
made contiguous, in row-major order). Without ``diagonal_indices`` every diagonal is encoded, also over the
special primes as the matrix multiplication key's product needs; with them, only the listed ones.

Args:
    tensor: a ``torch.Tensor`` on "cpu" (on the engine's CUDA device for a "gpu" engine); finite values.
    level: the plain matrix's level (default: the highest a plain matrix can have).
    diagonal_indices: the diagonals to encode, each in [0, slot_count).

Returns:
    PlainMatrix: the encoded diagonals.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: not a tensor, a tensor on another device, a tensor of another shape, an unsupported dtype, a
        level the engine cannot reach, or a diagonal index out of range.
    ValueError: a value that is NaN or infinite.)doc";

constexpr const char* encode_light_matrix_tensor_doc = R"doc(Encodes a square PyTorch tensor into a light plain matrix.

The tensor is read as by ``encode_pytorch_tensor_to_plain_matrix``; a light plain matrix holds one prime per
diagonal.

Args:
    tensor: a ``torch.Tensor`` of shape (slot_count, slot_count); finite values.
    level: the plain matrix's level (default: the highest a plain matrix can have; level 0 is refused).
    diagonal_indices: the diagonals to encode, each in [0, slot_count).

Returns:
    LightPlainMatrix: the encoded diagonals.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: not a tensor, a tensor on another device, a tensor of another shape, an unsupported dtype, a
        level the engine cannot reach, a diagonal index out of range, or an engine whose scale does not fit one
        prime.
    ValueError: a value that is NaN or infinite.)doc";

constexpr const char* multiply_matrix_tensor_doc = R"doc(Multiplies a ciphertext by a square PyTorch tensor: M @ x in each unit.

Args:
    tensor: the matrix M, a ``torch.Tensor`` of shape (slot_count, slot_count), read as by
        ``encode_pytorch_tensor_to_plain_matrix``; finite values.
    ciphertext: the vectors x.
    rotation_key: a rotation key of the same secret key.

Returns:
    Ciphertext: a new ciphertext, one level lower.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: not a tensor, a tensor on another device, a tensor of another shape, an unsupported dtype, or
        operands the engine refuses.
    ValueError: a value that is NaN or infinite.)doc";

}  // namespace

void bind_encode_pytorch_tensor_to_plain_matrix(EngineClass& engine) {
    engine
        .def(
            "encode_pytorch_tensor_to_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor) {
                return with_matrix_tensor(self, tensor,
                                          [&](auto data) { return self.encode_to_plain_matrix(data, true); });
            },
            py::arg("tensor"), encode_matrix_tensor_doc)
        .def(
            "encode_pytorch_tensor_to_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor, int level) {
                return with_matrix_tensor(self, tensor,
                                          [&](auto data) { return self.encode_to_plain_matrix(data, level, true); });
            },
            py::arg("tensor"), py::arg("level"))
        .def(
            "encode_pytorch_tensor_to_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor, const std::vector<int>& diagonal_indices) {
                return with_matrix_tensor(
                    self, tensor, [&](auto data) { return self.encode_to_plain_matrix(data, diagonal_indices); });
            },
            py::arg("tensor"), py::arg("diagonal_indices"))
        .def(
            "encode_pytorch_tensor_to_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor, int level, const std::vector<int>& diagonal_indices) {
                return with_matrix_tensor(self, tensor, [&](auto data) {
                    return self.encode_to_plain_matrix(data, level, diagonal_indices);
                });
            },
            py::arg("tensor"), py::arg("level"), py::arg("diagonal_indices"));
}

void bind_encode_pytorch_tensor_to_light_plain_matrix(EngineClass& engine) {
    engine
        .def(
            "encode_pytorch_tensor_to_light_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor) {
                return with_matrix_tensor(self, tensor,
                                          [&](auto data) { return self.encode_to_light_plain_matrix(data); });
            },
            py::arg("tensor"), encode_light_matrix_tensor_doc)
        .def(
            "encode_pytorch_tensor_to_light_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor, int level) {
                return with_matrix_tensor(self, tensor,
                                          [&](auto data) { return self.encode_to_light_plain_matrix(data, level); });
            },
            py::arg("tensor"), py::arg("level"))
        .def(
            "encode_pytorch_tensor_to_light_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor, const std::vector<int>& diagonal_indices) {
                return with_matrix_tensor(self, tensor, [&](auto data) {
                    return self.encode_to_light_plain_matrix(data, diagonal_indices);
                });
            },
            py::arg("tensor"), py::arg("diagonal_indices"))
        .def(
            "encode_pytorch_tensor_to_light_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor, int level, const std::vector<int>& diagonal_indices) {
                return with_matrix_tensor(self, tensor, [&](auto data) {
                    return self.encode_to_light_plain_matrix(data, level, diagonal_indices);
                });
            },
            py::arg("tensor"), py::arg("level"), py::arg("diagonal_indices"));
}

void bind_multiply_pytorch_tensor_matrix(EngineClass& engine) {
    engine.def(
        "multiply_pytorch_tensor_matrix",
        [](AbstractEngine& self, const py::object& tensor, Ciphertext& ciphertext, RotationKey& rotation_key) {
            return with_matrix_tensor(
                self, tensor, [&](auto data) { return self.multiply_matrix(data, ciphertext, rotation_key); });
        },
        py::arg("tensor"), py::arg("ciphertext").none(false), py::arg("rotation_key").none(false),
        multiply_matrix_tensor_doc);
}

}  // namespace tamrel::fhe::python
