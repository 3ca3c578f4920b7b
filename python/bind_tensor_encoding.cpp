// Encoding PyTorch tensors into plaintexts and light plaintexts, and decoding plaintexts into tensors.
#include "velmora/python/bind_tensor.hpp"
#include "velmora/python/convert_tensor.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

constexpr const char* encode_tensor_doc = R"doc(Encodes a PyTorch tensor of real or complex values into a plaintext.

The tensor is read in place when it is a contiguous float64 or complex128 tensor; other real dtypes are converted
to float64, complex64 to complex128, and other layouts made contiguous. Its elements are taken in row-major order
and zero-padded to a whole number of units of ``slot_count`` values. The tensor must lie on "cpu" (on the
engine's CUDA device for a "gpu" engine).

Args:
    tensor: a ``torch.Tensor``; finite values.
    level: the plaintext's level (default: ``max_level``).

Returns:
    Plaintext: one unit per ``slot_count`` values.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: not a tensor, a tensor on another device, an unsupported dtype, or a level the engine cannot
        reach.
    ValueError: a value that is NaN or infinite, or more than 2**31 - 1 elements.)doc";

constexpr const char* encode_light_tensor_doc = R"doc(Encodes a PyTorch tensor into a light plaintext.

The tensor is read and padded as by ``encode_pytorch_tensor``.

Args:
    tensor: a ``torch.Tensor``; finite values.
    level: the plaintext's level (default: ``max_level``; level 0 is refused).

Returns:
    LightPlaintext: one unit per ``slot_count`` values.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: not a tensor, a tensor on another device, an unsupported dtype, a level the engine cannot
        reach, or an engine whose scale does not fit one prime.
    ValueError: a value that is NaN or infinite, or more than 2**31 - 1 elements.)doc";

constexpr const char* decode_tensor_doc = R"doc(Decodes a plaintext into a new one-dimensional PyTorch tensor.

Returns:
    torch.Tensor: ``len(plaintext) * slot_count`` values, padding included; complex128 for a plaintext encoded
    from complex values, float64 otherwise; on "cpu", or "cuda:<device_id>" for a "gpu" engine.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: a plaintext the engine cannot decode (for example a rescaled one).)doc";

}  // namespace

void bind_encode_pytorch_tensor(EngineClass& engine) {
    engine
        .def(
            "encode_pytorch_tensor",
            [](AbstractEngine& self, const py::object& tensor) {
                return with_tensor(self, tensor, [&](auto data, int count) { return self.encode(data, count); });
            },
            py::arg("tensor"), encode_tensor_doc)
        .def(
            "encode_pytorch_tensor",
            [](AbstractEngine& self, const py::object& tensor, int level) {
                return with_tensor(self, tensor,
                                   [&](auto data, int count) { return self.encode(data, count, level); });
            },
            py::arg("tensor"), py::arg("level"));
}

void bind_encode_pytorch_tensor_to_light_plaintext(EngineClass& engine) {
    engine
        .def(
            "encode_pytorch_tensor_to_light_plaintext",
            [](AbstractEngine& self, const py::object& tensor) {
                return with_tensor(self, tensor, [&](auto data, int count) {
                    return self.encode_to_light_plaintext(data, count);
                });
            },
            py::arg("tensor"), encode_light_tensor_doc)
        .def(
            "encode_pytorch_tensor_to_light_plaintext",
            [](AbstractEngine& self, const py::object& tensor, int level) {
                return with_tensor(self, tensor, [&](auto data, int count) {
                    return self.encode_to_light_plaintext(data, count, level);
                });
            },
            py::arg("tensor"), py::arg("level"));
}

void bind_decode_to_pytorch_tensor(EngineClass& engine) {
    engine.def(
        "decode_to_pytorch_tensor",
        [](AbstractEngine& self, Plaintext& plaintext) { return decode_into_tensor(self, plaintext); },
        py::arg("plaintext").none(false), decode_tensor_doc);
}

}  // namespace tamrel::fhe::python
