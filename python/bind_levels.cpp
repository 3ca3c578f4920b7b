// Level and form changes of texts and plain matrices (rescale, NTT form, level down, change of level of light
// data), negation and clones.
#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/docstring.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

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
        doc("Engine.rescale"));
    bind_text_pair(
        engine, "ntt", [](AbstractEngine& self, Plaintext& text) { return self.ntt(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.ntt(text); },
        doc("Engine.ntt"));
    bind_text_pair(
        engine, "intt", [](AbstractEngine& self, Plaintext& text) { return self.intt(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.intt(text); },
        doc("Engine.intt"));
    engine
        .def(
            "level_down",
            [](AbstractEngine& self, Plaintext& plaintext, Level level) {
                return self.level_down(plaintext, level.value);
            },
            py::arg("plaintext").none(false), py::arg("level"),
            doc("Engine.level_down"))
        .def(
            "level_down",
            [](AbstractEngine& self, Ciphertext& ciphertext, Level level) {
                return self.level_down(ciphertext, level.value);
            },
            py::arg("ciphertext").none(false), py::arg("level"))
        .def(
            "level_down",
            [](AbstractEngine& self, PlainMatrix& matrix, Level level) { return self.level_down(matrix, level.value); },
            py::arg("plain_matrix").none(false), py::arg("level"));
}

void bind_change_level(EngineClass& engine) {
    engine
        .def(
            "change_level",
            [](AbstractEngine& self, LightPlaintext& plaintext, Level level) {
                return self.change_level(plaintext, level.value);
            },
            py::arg("light_plaintext").none(false), py::arg("level"),
            doc("Engine.change_level"))
        .def(
            "change_level",
            [](AbstractEngine& self, LightPlainMatrix& matrix, Level level) {
                return self.change_level(matrix, level.value);
            },
            py::arg("light_plain_matrix").none(false), py::arg("level"));
}

void bind_negate_and_clone(EngineClass& engine) {
    engine.def(
        "negate", [](AbstractEngine& self, Ciphertext& ciphertext) { return self.negate(ciphertext); },
        py::arg("ciphertext").none(false), doc("Engine.negate"));
    bind_text_pair(
        engine, "clone", [](AbstractEngine& self, Plaintext& text) { return self.clone(text); },
        [](AbstractEngine& self, Ciphertext& text) { return self.clone(text); },
        doc("Engine.clone"));
}

}  // namespace tamrel::fhe::python
