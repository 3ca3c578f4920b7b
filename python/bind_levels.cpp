// Level and form changes of texts (rescale, NTT form, level down), negation and clones.
#include "python/bindings.hpp"
#include "python/convert_constants.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;
using Plaintext = AbstractEngine::Plaintext;
using Ciphertext = AbstractEngine::Ciphertext;

/// A one-text operation for plaintexts, then for ciphertexts, under one name.
template <class ForPlaintext, class ForCiphertext>
void bind_text_pair(EngineClass& engine, const char* name, ForPlaintext for_plaintext, ForCiphertext for_ciphertext,
                    const char* doc) {
    engine.def(name, for_plaintext, py::arg("plaintext").none(false), doc)
        .def(name, for_ciphertext, py::arg("ciphertext").none(false));
}

}  // namespace

void bind_rescale_ntt_intt_level_down(EngineClass& engine) {
    bind_text_pair(
        engine, "rescale", [](AbstractEngine& self, Plaintext& text) { return self.rescale(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.rescale(text); },
        R"doc(Divides by the last prime of the text's level: a new text one level lower at a smaller scale.)doc");
    bind_text_pair(
        engine, "ntt", [](AbstractEngine& self, Plaintext& text) { return self.ntt(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.ntt(text); },
        R"doc(A copy of the text in NTT form.)doc");
    bind_text_pair(
        engine, "intt", [](AbstractEngine& self, Plaintext& text) { return self.intt(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.intt(text); },
        R"doc(A copy of the text in coefficient form.)doc");
    engine
        .def(
            "level_down",
            [](AbstractEngine& self, Plaintext& plaintext, Level level) { return self.level_down(plaintext, level.value); },
            py::arg("plaintext").none(false), py::arg("level"),
            R"doc(A copy of the text at a lower level, its values unchanged.

Raises:
    RuntimeError: a level above the text's or below 0.)doc")
        .def(
            "level_down",
            [](AbstractEngine& self, Ciphertext& ciphertext, Level level) {
                return self.level_down(ciphertext, level.value);
            },
            py::arg("ciphertext").none(false), py::arg("level"));
    // The plain-matrix form of level_down comes here.
}

void bind_negate_and_clone(EngineClass& engine) {
    engine.def(
        "negate", [](AbstractEngine& self, Ciphertext& ciphertext) { return self.negate(ciphertext); },
        py::arg("ciphertext").none(false), R"doc(A ciphertext of the negated values.)doc");
    bind_text_pair(
        engine, "clone", [](AbstractEngine& self, Plaintext& text) { return self.clone(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.clone(text); },
        R"doc(An independent copy of the text.)doc");
}

}  // namespace tamrel::fhe::python
