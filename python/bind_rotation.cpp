// Conjugation and rotations: conjugate, rotate, rotate_batch.
#include <vector>

#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_sequences.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

}  // namespace

void bind_conjugate_and_rotations(EngineClass& engine) {
    engine
        .def(
            "conjugate", [](AbstractEngine& self, Plaintext& plaintext) { return self.conjugate(plaintext); },
            py::arg("plaintext").none(false),
            R"doc(Conjugates every slot: a plaintext needs no key, a ciphertext a conjugation key.

A ciphertext at the top of a chain with one more level comes back one level lower.)doc")
        .def(
            "conjugate",
            [](AbstractEngine& self, Ciphertext& ciphertext, ConjugationKey& key) {
                return self.conjugate(ciphertext, key);
            },
            py::arg("ciphertext").none(false), py::arg("conjugation_key").none(false));

    engine
        .def(
            "rotate", [](AbstractEngine& self, Plaintext& plaintext, int delta) { return self.rotate(plaintext, delta); },
            py::arg("plaintext").none(false), py::arg("delta"),
            R"doc(Rotates the slots of every unit: slot i moves to slot (i + delta) mod slot_count.

A plaintext needs no key; a ciphertext rotates by a fixed rotation key's own delta, or by any delta with a
rotation key (one key switch per set bit of delta mod slot_count). Ciphertexts come back in coefficient form.

Raises:
    RuntimeError: a rotation key that cannot make the amount, or operands the engine refuses.)doc")
        .def(
            "rotate",
            [](AbstractEngine& self, Ciphertext& ciphertext, FixedRotationKey& key) {
                return self.rotate(ciphertext, key);
            },
            py::arg("ciphertext").none(false), py::arg("fixed_rotation_key").none(false))
        .def(
            "rotate",
            [](AbstractEngine& self, Ciphertext& ciphertext, RotationKey& key, int delta) {
                return self.rotate(ciphertext, key, delta);
            },
            py::arg("ciphertext").none(false), py::arg("rotation_key").none(false), py::arg("delta"))
        .def(
            "rotate",
            [](AbstractEngine& self, Ciphertext& ciphertext, BootstrapKey& key, int delta) {
                return self.rotate(ciphertext, key, delta);
            },
            py::arg("ciphertext").none(false), py::arg("bootstrap_key").none(false), py::arg("delta"))
        .def(
            "rotate",
            [](AbstractEngine& self, Ciphertext& ciphertext, LossyBootstrapKey& key, int delta) {
                return self.rotate(ciphertext, key, delta);
            },
            py::arg("ciphertext").none(false), py::arg("lossy_bootstrap_key").none(false), py::arg("delta"));

    engine
        .def(
            "rotate_batch",
            [](AbstractEngine& self, Ciphertext& ciphertext, const ObjectList<FixedRotationKey>& keys) {
                return self.rotate_batch(ciphertext, keys.items);
            },
            py::arg("ciphertext").none(false), py::arg("fixed_rotation_keys"),
            R"doc(Rotates one ciphertext by many amounts, sharing the work between them.

Returns:
    list[Ciphertext]: one new ciphertext per fixed rotation key, or per delta, in order.)doc")
        .def(
            "rotate_batch",
            [](AbstractEngine& self, Ciphertext& ciphertext, RotationKey& key, const std::vector<int>& deltas) {
                return self.rotate_batch(ciphertext, key, deltas);
            },
            py::arg("ciphertext").none(false), py::arg("rotation_key").none(false), py::arg("deltas"));
}

}  // namespace tamrel::fhe::python
