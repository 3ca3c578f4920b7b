// Key creation: secret keys (sampled or from the caller's coefficients) and public keys, with the multiparty
// public-key parts.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/core/secure_memory.hpp"
#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/convert_numpy.hpp"
#include "velmora/python/convert_sequences.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

/// Runs `create` on the padded coefficients of `secret` with the GIL released; the copy is wiped on every path out.
template <class Create>
std::unique_ptr<SecretKey> with_secret_coefficients(AbstractEngine& engine, const IntegerArray& secret,
                                                    Create create) {
    std::vector<std::int64_t> coefficients = numpy_to_padded_vector(secret, 2 * std::int64_t{engine.slot_count()});
    struct Wipe {
        std::vector<std::int64_t>& values;
        ~Wipe() { secure_wipe(values.data(), values.size() * sizeof(std::int64_t)); }
    } wipe{coefficients};
    return released(&engine, [&] { return create(coefficients); });
}

constexpr const char* secret_key_doc = R"doc(Creates a secret key.

Without ``secret`` the key is sampled; ``secret`` gives its coefficients instead (an int64 array of -1, 0 and 1,
not all zero, at most the ring's coefficient count long; zeros fill the rest).

Args:
    secret: the coefficients (optional).
    level: the key's level (default: the highest a key can have).

Returns:
    SecretKey: a new key.

Raises:
    ValueError: ``secret`` holds a coefficient other than -1, 0 and 1, or only zeros.
    RuntimeError: a level the engine cannot reach, or a ``secret`` longer than the coefficient count.)doc";

constexpr const char* public_key_doc = R"doc(Creates the public key of a secret key.

Args:
    secret_key: the secret key.
    level: the key's level (default: the lower of the secret key's level and the highest a key can have).

Returns:
    PublicKey: a new key.

Raises:
    RuntimeError: a key of another engine, or a level that cannot be reached.)doc";

constexpr const char* public_key_a_doc = R"doc(Creates the shared part of a multiparty public key.

Args:
    level: the key's level (default: the highest a key can have).

Returns:
    PublicKeyA: a new key part.

Raises:
    RuntimeError: an engine made without ``use_multiparty``, or a level that cannot be reached.)doc";

constexpr const char* public_key_b_doc = R"doc(Creates one party's part of a multiparty public key.

Args:
    secret_key: the party's secret key.
    public_key_a: the shared part.
    level: the key's level (default: the lowest level of both keys and the highest a key can have).

Returns:
    PublicKeyB: a new key part.

Raises:
    RuntimeError: an engine made without ``use_multiparty``, a key of another engine, or a level that cannot
        be reached.)doc";

constexpr const char* multiparty_public_key_doc = R"doc(Combines every party's part into the multiparty public key.

Args:
    public_key_bs: one part per party.
    public_key_a: the shared part.
    level: the key's level (default: the lowest level of all parts and the highest a key can have).

Returns:
    PublicKey: a new key.

Raises:
    RuntimeError: an engine made without ``use_multiparty``, an empty or mismatched list of parts, or a level
        that cannot be reached.)doc";

}  // namespace

void bind_secret_and_public_keys(EngineClass& engine) {
    engine
        .def(
            "create_secret_key", [](AbstractEngine& self) { return self.create_secret_key(); }, secret_key_doc)
        .def(
            "create_secret_key", [](AbstractEngine& self, Level level) { return self.create_secret_key(level.value); },
            py::arg("level"))
        .def(
            "create_secret_key",
            [](AbstractEngine& self, const IntegerArray& secret) {
                return with_secret_coefficients(self, secret, [&](const std::vector<std::int64_t>& coefficients) {
                    return self.create_secret_key(coefficients);
                });
            },
            py::arg("secret"))
        .def(
            "create_secret_key",
            [](AbstractEngine& self, const IntegerArray& secret, Level level) {
                return with_secret_coefficients(self, secret, [&](const std::vector<std::int64_t>& coefficients) {
                    return self.create_secret_key(coefficients, level.value);
                });
            },
            py::arg("secret"), py::arg("level"));

    engine
        .def(
            "create_public_key", [](AbstractEngine& self, SecretKey& secret_key) {
                return self.create_public_key(secret_key);
            },
            py::arg("secret_key").none(false), public_key_doc)
        .def(
            "create_public_key",
            [](AbstractEngine& self, SecretKey& secret_key, Level level) {
                return self.create_public_key(secret_key, level.value);
            },
            py::arg("secret_key").none(false), py::arg("level"));

    engine
        .def(
            "create_public_key_a", [](AbstractEngine& self) { return self.create_public_key_a(); },
            public_key_a_doc)
        .def(
            "create_public_key_a", [](AbstractEngine& self, Level level) { return self.create_public_key_a(level.value); },
            py::arg("level"));

    engine
        .def(
            "create_public_key_b",
            [](AbstractEngine& self, SecretKey& secret_key, PublicKeyA& public_key_a) {
                return self.create_public_key_b(secret_key, public_key_a);
            },
            py::arg("secret_key").none(false), py::arg("public_key_a").none(false), public_key_b_doc)
        .def(
            "create_public_key_b",
            [](AbstractEngine& self, SecretKey& secret_key, PublicKeyA& public_key_a, Level level) {
                return self.create_public_key_b(secret_key, public_key_a, level.value);
            },
            py::arg("secret_key").none(false), py::arg("public_key_a").none(false), py::arg("level"));

    engine
        .def(
            "create_multiparty_public_key",
            [](AbstractEngine& self, const ObjectList<PublicKeyB>& public_key_bs, PublicKeyA& public_key_a) {
                return self.create_multiparty_public_key(public_key_bs.items, public_key_a);
            },
            py::arg("public_key_bs"), py::arg("public_key_a").none(false), multiparty_public_key_doc)
        .def(
            "create_multiparty_public_key",
            [](AbstractEngine& self, const ObjectList<PublicKeyB>& public_key_bs, PublicKeyA& public_key_a,
               Level level) { return self.create_multiparty_public_key(public_key_bs.items, public_key_a, level.value); },
            py::arg("public_key_bs"), py::arg("public_key_a").none(false), py::arg("level"));
}

}  // namespace tamrel::fhe::python
