// Encryption of sequences and plaintexts with a public or a secret key; decryption into numpy arrays,
// plaintexts and multiparty shares.
#include <cstdint>
#include <vector>

#include "velmora/core/data_flag.hpp"
#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/convert_numpy.hpp"
#include "velmora/python/convert_sequences.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

template <class T>
const std::vector<T>& finite(const InputSequence<T>& sequence) {
    check_finite(sequence.values.data(), static_cast<std::int64_t>(sequence.values.size()));
    return sequence.values;
}

/// The encrypt overloads of one key class: real, real with level, complex, complex with level, plaintext.
template <class Key>
void bind_encrypt_with(EngineClass& engine, const char* key_name, const char* doc) {
    engine
        .def(
            "encrypt",
            [](AbstractEngine& self, const RealSequence& array, Key& key) { return self.encrypt(finite(array), key); },
            py::arg("array"), py::arg(key_name).none(false), doc)
        .def(
            "encrypt",
            [](AbstractEngine& self, const RealSequence& array, Key& key, Level level) {
                return self.encrypt(finite(array), key, level.value);
            },
            py::arg("array"), py::arg(key_name).none(false), py::arg("level"))
        .def(
            "encrypt",
            [](AbstractEngine& self, const ComplexSequence& array, Key& key) {
                return self.encrypt(finite(array), key);
            },
            py::arg("array"), py::arg(key_name).none(false))
        .def(
            "encrypt",
            [](AbstractEngine& self, const ComplexSequence& array, Key& key, Level level) {
                return self.encrypt(finite(array), key, level.value);
            },
            py::arg("array"), py::arg(key_name).none(false), py::arg("level"))
        .def(
            "encrypt", [](AbstractEngine& self, Plaintext& plaintext, Key& key) { return self.encrypt(plaintext, key); },
            py::arg("plaintext").none(false), py::arg(key_name).none(false));
}

/// The decryption runs without the GIL; the array is made after.
template <class Decrypt, class DecryptComplex>
RealOrComplexArray decrypt_by_flag(const AbstractEngine& engine, const Ciphertext& ciphertext, Decrypt decrypt,
                                   DecryptComplex decrypt_complex) {
    if (is_complex(ciphertext.flags())) return vector_to_numpy(released(&engine, decrypt_complex));
    return vector_to_numpy(released(&engine, decrypt));
}

constexpr const char* encrypt_doc = R"doc(Encrypts a sequence of real or complex values, or a plaintext.

A sequence (list, tuple or one-dimensional array) is cut into units of ``slot_count`` values, the last one
zero-padded; it is real unless it holds a complex value. The key is a ``public_key`` or a ``secret_key``.

Args:
    array: the values; finite. (Or ``plaintext``: a plaintext to encrypt as it is.)
    public_key: the public key to encrypt with. (Or ``secret_key``.)
    level: the ciphertext's level (default: ``max_level``; the key must reach it).

Returns:
    Ciphertext: one unit per ``slot_count`` values.

Raises:
    ValueError: a value that is NaN or infinite, or more than 2**31 - 1 values.
    RuntimeError: a key of another engine, or a level that the engine or the key cannot reach.)doc";

constexpr const char* decrypt_doc = R"doc(Decrypts a ciphertext into a one-dimensional array.

Args:
    ciphertext: the ciphertext.
    secret_key: its secret key.

Returns:
    numpy.ndarray: ``len(ciphertext) * slot_count`` values, padding included; complex128 for a ciphertext of
    complex values, float64 otherwise.

Raises:
    RuntimeError: a key of another engine or below the ciphertext's level, or a ciphertext the engine cannot
        decrypt.)doc";

}  // namespace

void bind_encrypt(EngineClass& engine) {
    bind_encrypt_with<PublicKey>(engine, "public_key", encrypt_doc);
    bind_encrypt_with<SecretKey>(engine, "secret_key", nullptr);
}

void bind_decrypt(EngineClass& engine) {
    engine.def(
        "decrypt",
        [](AbstractEngine& self, Ciphertext& ciphertext, SecretKey& secret_key) {
            return decrypt_by_flag(
                self, ciphertext, [&] { return self.decrypt(ciphertext, secret_key); },
                [&] { return self.decrypt_complex(ciphertext, secret_key); });
        },
        py::arg("ciphertext").none(false), py::arg("secret_key").none(false), decrypt_doc);
}

void bind_decrypt_to_plaintext_and_shares(EngineClass& engine) {
    engine.def(
        "decrypt_to_plaintext",
        [](AbstractEngine& self, Ciphertext& ciphertext, SecretKey& secret_key) {
            return self.decrypt_to_plaintext(ciphertext, secret_key);
        },
        py::arg("ciphertext").none(false), py::arg("secret_key").none(false),
        R"doc(Decrypts a ciphertext into a plaintext (still encoded).)doc");
    engine.def(
        "individual_decrypt",
        [](AbstractEngine& self, Ciphertext& ciphertext, SecretKey& secret_key) {
            return self.individual_decrypt(ciphertext, secret_key);
        },
        py::arg("ciphertext").none(false), py::arg("secret_key").none(false),
        R"doc(One party's share of the decryption of a multiparty ciphertext.

Raises:
    RuntimeError: an engine made without ``use_multiparty``, or a key of another engine.)doc");
    engine.def(
        "multiparty_decrypt",
        [](AbstractEngine& self, Ciphertext& ciphertext, const ObjectList<DecryptedShare>& decrypted_shares) {
            return decrypt_by_flag(
                self, ciphertext, [&] { return self.multiparty_decrypt(ciphertext, decrypted_shares.items); },
                [&] { return self.multiparty_decrypt_complex(ciphertext, decrypted_shares.items); });
        },
        py::arg("ciphertext").none(false), py::arg("decrypted_shares"),
        R"doc(Combines every party's share into the decrypted values, as ``decrypt`` returns them.

Raises:
    RuntimeError: shares missing, repeated or not made from this ciphertext.)doc");
    engine.def(
        "multiparty_decrypt_to_plaintext",
        [](AbstractEngine& self, Ciphertext& ciphertext, const ObjectList<DecryptedShare>& decrypted_shares) {
            return self.multiparty_decrypt_to_plaintext(ciphertext, decrypted_shares.items);
        },
        py::arg("ciphertext").none(false), py::arg("decrypted_shares"),
        R"doc(Combines every party's share into a plaintext.)doc");
}

}  // namespace tamrel::fhe::python
