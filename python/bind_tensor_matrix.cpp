// Square PyTorch tensors as plain matrices, and the product of a tensor matrix and a ciphertext.
#include <vector>

#include "velmora/python/bind_tensor.hpp"
#include "velmora/python/convert_tensor.hpp"
#include "velmora/python/docstring.hpp"

namespace tamrel::fhe::python {

void bind_encode_pytorch_tensor_to_plain_matrix(EngineClass& engine) {
    engine
        .def(
            "encode_pytorch_tensor_to_plain_matrix",
            [](AbstractEngine& self, const py::object& tensor) {
                return with_matrix_tensor(self, tensor,
                                          [&](auto data) { return self.encode_to_plain_matrix(data, true); });
            },
            py::arg("tensor"), doc("Engine.encode_pytorch_tensor_to_plain_matrix"))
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
            py::arg("tensor"), doc("Engine.encode_pytorch_tensor_to_light_plain_matrix"))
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
        doc("Engine.multiply_pytorch_tensor_matrix"));
}

}  // namespace tamrel::fhe::python
