// Encryption of PyTorch tensors with a public or a secret key, and decryption into tensors.
#include "velmora/python/bind_tensor.hpp"
#include "velmora/python/convert_tensor.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

constexpr const char* encrypt_tensor_doc = R"doc(Encrypts a PyTorch tensor of real or complex values.

The tensor is read in place when it is a contiguous float64 or complex128 tensor; other real dtypes are converted
to float64, complex64 to complex128, and other layouts made contiguous. Its elements are taken in row-major order
and cut into units of ``slot_count`` values, the last one zero-padded. The key is a ``public_key`` or a
``secret_key``.

Args:
    tensor: a ``torch.Tensor`` on "cpu" (on the engine's CUDA device for a "gpu" engine); finite values.
    public_key: the public key to encrypt with. (Or ``secret_key``.)
    level: the ciphertext's level (default: ``max_level``; the key must reach it).

Returns:
    Ciphertext: one unit per ``slot_count`` values; complex when the tensor is complex.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: not a tensor, a tensor on another device, an unsupported dtype, a key of another engine, or a
        level that the engine or the key cannot reach.
    ValueError: a value that is NaN or infinite, or more than 2**31 - 1 elements.)doc";

constexpr const char* decrypt_tensor_doc = R"doc(Decrypts a ciphertext into a new one-dimensional PyTorch tensor.

The engine writes the values straight into the new tensor.

Args:
    ciphertext: the ciphertext.
    secret_key: its secret key.

Returns:
    torch.Tensor: ``len(ciphertext) * slot_count`` values, padding included; complex128 for a ciphertext of
    complex values, float64 otherwise; on "cpu", or "cuda:<device_id>" for a "gpu" engine.

Raises:
    ModuleNotFoundError: PyTorch is not installed.
    RuntimeError: a key of another engine or below the ciphertext's level, or a ciphertext the engine cannot
        decrypt.)doc";

template <class Key>
void bind_encrypt_tensor_with(EngineClass& engine, const char* key_name, const char* doc) {
    engine
        .def(
            "encrypt_pytorch_tensor",
            [](AbstractEngine& self, const py::object& tensor, Key& key) {
                return with_tensor(self, tensor, [&](auto data, int count) { return self.encrypt(data, key, count); });
            },
            py::arg("tensor"), py::arg(key_name).none(false), doc)
        .def(
            "encrypt_pytorch_tensor",
            [](AbstractEngine& self, const py::object& tensor, Key& key, int level) {
                return with_tensor(self, tensor,
                                   [&](auto data, int count) { return self.encrypt(data, key, count, level); });
            },
            py::arg("tensor"), py::arg(key_name).none(false), py::arg("level"));
}

}  // namespace

void bind_encrypt_pytorch_tensor(EngineClass& engine) {
    bind_encrypt_tensor_with<PublicKey>(engine, "public_key", encrypt_tensor_doc);
    bind_encrypt_tensor_with<SecretKey>(engine, "secret_key", nullptr);
}

void bind_decrypt_to_pytorch_tensor(EngineClass& engine) {
    engine.def(
        "decrypt_to_pytorch_tensor",
        [](AbstractEngine& self, Ciphertext& ciphertext, SecretKey& secret_key) {
            return decrypt_into_tensor(self, ciphertext, secret_key);
        },
        py::arg("ciphertext").none(false), py::arg("secret_key").none(false), decrypt_tensor_doc);
}

}  // namespace tamrel::fhe::python
