// The data classes: CudaData, then the keys, the texts and the plain matrices, each with its read-only
// properties. None has a constructor: Engine methods make every instance, which owns its object.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "velmora/core/bootstrap_key.hpp"
#include "velmora/core/data.hpp"
#include "velmora/core/encoded_matrix.hpp"
#include "velmora/core/keys.hpp"
#include "velmora/core/long_text.hpp"
#include "velmora/python/bindings.hpp"
#include "velmora/python/describe.hpp"
#include "velmora/python/refuse_new.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

template <class T>
using DataClass = py::class_<T, CudaData>;

constexpr const char* nbytes_doc = "Bytes of memory the object holds.";
constexpr const char* serialized_nbytes_doc =
    "Length in bytes of the object's image: the size of the buffer its serialize method returns and of the file "
    "its write method writes.";
constexpr const char* key_level_doc = "The level the key was made at.";
constexpr const char* text_level_doc = "The level of the first unit.";
constexpr const char* len_doc = "The number of units: one per slot-count block of values.";

template <class T>
void def_sizes(DataClass<T>& cls) {
    cls.def_property_readonly(
           "nbytes", [](const T& object) { return static_cast<std::uint64_t>(object.nbytes()); }, nbytes_doc)
        .def_property_readonly(
            "serialized_nbytes",
            [](const T& object) { return static_cast<std::uint64_t>(object.serialized_nbytes()); },
            serialized_nbytes_doc);
}

/// A key with a level (an 8-bit level for the single-record keys, the key's own int for the others).
template <class T>
DataClass<T> bind_key(py::module_& m, const char* name, const char* doc) {
    DataClass<T> cls(m, name, doc);
    refuse_new(cls);
    def_repr(cls);
    cls.def_property_readonly("level", [](const T& key) { return static_cast<int>(key.level()); }, key_level_doc);
    return cls;
}

template <class T>
void bind_sized_key(py::module_& m, const char* name, const char* doc) {
    DataClass<T> cls = bind_key<T>(m, name, doc);
    def_sizes(cls);
}

template <class T>
void bind_bootstrap_key(py::module_& m, const char* name, const char* doc) {
    DataClass<T> cls(m, name, doc);
    refuse_new(cls);
    def_repr(cls);
    def_sizes(cls);
}

/// A text: its unit count and the level of its first unit. A text without units raises RuntimeError on every
/// property that reads the first unit.
template <class Unit>
DataClass<LongText<Unit>> bind_text(py::module_& m, const char* name, const char* doc) {
    using Text = LongText<Unit>;
    DataClass<Text> cls(m, name, doc);
    refuse_new(cls);
    def_repr(cls);
    cls.def("__len__", [](const Text& text) { return text.size(); }, len_doc)
        .def_property_readonly("level", [](const Text& text) { return static_cast<int>(text.level()); },
                               text_level_doc);
    return cls;
}

template <class Unit>
void bind_plain_matrix(py::module_& m, const char* name, const char* doc) {
    using Matrix = EncodedMatrix<Unit>;
    DataClass<Matrix> cls(m, name, doc);
    refuse_new(cls);
    def_repr(cls);
    cls.def_property_readonly("level", [](const Matrix& matrix) { return matrix.level(); },
                              "The level the matrix was encoded at.");
    def_sizes(cls);
}

}  // namespace

void bind_data_classes(py::module_& m) {
    // Only derived objects ever exist, and they are deleted through their own class: the base never deletes.
    py::class_<CudaData, std::unique_ptr<CudaData, py::nodelete>> base(
        m, "CudaData", "Base class of every data object: where its memory lives.");
    refuse_new(base);
    base.def_property_readonly("is_cuda", [](const CudaData& data) { return data.is_cuda(); },
                               "Whether the object's data lives on a CUDA device.");

    bind_sized_key<SecretKey>(m, "SecretKey", "A secret key.");
    bind_sized_key<PublicKey>(m, "PublicKey", "A public key, for encryption.");
    bind_sized_key<PublicKeyA>(m, "PublicKeyA", "The shared part of a multiparty public key.");
    bind_sized_key<PublicKeyB>(m, "PublicKeyB", "One party's part of a multiparty public key.");
    bind_sized_key<RelinearizationKey>(m, "RelinearizationKey", "A key that relinearizes ciphertext products.");
    bind_sized_key<ConjugationKey>(m, "ConjugationKey", "A key that conjugates ciphertexts.");
    {
        DataClass<FixedRotationKey> cls = bind_key<FixedRotationKey>(m, "FixedRotationKey", "A key for one rotation.");
        cls.def_property_readonly("delta", [](const FixedRotationKey& key) { return key.delta(); },
                                  "The rotation amount, in [0, slot count).");
        def_sizes(cls);
    }
    bind_sized_key<RotationKey>(m, "RotationKey", "A key for rotations by any amount (one per power of two).");
    bind_bootstrap_key<BootstrapKey>(m, "BootstrapKey", "Everything full bootstrapping needs.");
    bind_bootstrap_key<LossyBootstrapKey>(m, "LossyBootstrapKey", "Everything lossy bootstrapping needs.");
    bind_bootstrap_key<SmallBootstrapKey>(m, "SmallBootstrapKey", "The key switches of modulus raising.");
    bind_sized_key<MatrixMultiplicationKey>(m, "MatrixMultiplicationKey",
                                            "The rotations of plain-matrix products.");

    {
        auto cls = bind_text<UnitPlaintext>(m, "Plaintext", "Encoded values, one unit per slot-count block.");
        def_sizes(cls);
    }
    {
        auto cls = bind_text<UnitLightPlaintext>(m, "LightPlaintext",
                                                 "Encoded values over one prime, for cheaper products.");
        def_sizes(cls);
    }
    {
        auto cls = bind_text<UnitCiphertext>(m, "Ciphertext", "Encrypted values, one unit per slot-count block.");
        cls.def_property_readonly(
            "polynomial_count",
            [](const LongText<UnitCiphertext>& text) { return static_cast<std::uint32_t>(text.polynomial_count()); },
            "Polynomials of the first unit: 2, or 3 after a product that was not relinearized.");
        def_sizes(cls);
    }
    {
        auto cls = bind_text<UnitDecryptedShare>(m, "DecryptedShare", "One party's share of a multiparty decryption.");
        def_sizes(cls);
    }
    bind_plain_matrix<UnitPlaintext>(m, "PlainMatrix", "A square matrix encoded by diagonals.");
    bind_plain_matrix<UnitLightPlaintext>(m, "LightPlainMatrix", "A square matrix encoded by diagonals over one prime.");
}

}  // namespace tamrel::fhe::python
