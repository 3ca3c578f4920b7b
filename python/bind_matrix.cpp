// The matrix scheme: the KQ key and text classes, KQEngine with its constructors, properties and key creation. The
// working methods are in bind_matrix_methods.cpp; this file fixes the order in which everything is registered.
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "velmora/matrix/tarvo_engine.hpp"
#include "velmora/python/bindings.hpp"
#include "velmora/python/describe.hpp"
#include "velmora/python/refuse_new.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

/// A copy of `config` in the mode `mode` ("cpu", "parallel" or "gpu"), built and validated.
std::unique_ptr<TarvoEngine> apply_engine_mode(TarvoConfig config, const std::string& mode, int thread_count,
                                               int device_id) {
    if (mode == "cpu") {
        config.mode = cpu_mode;
    } else if (mode == "parallel") {
        config.mode = parallel_mode;
        config.thread_count = thread_count == 0 ? 4 : thread_count;
    } else if (mode == "gpu") {
        config.device_ids = {device_id};
        config.mode = gpu_mode;
        config.thread_count = thread_count == 0 ? 512 : thread_count;
    } else {
        throw std::runtime_error("Not supported mode");
    }
    py::gil_scoped_release release;
    return new_tarvo_engine(config);
}

template <class T>
py::class_<T> bind_key(py::module_& m, const char* name, const char* doc) {
    py::class_<T> cls(m, name, doc);
    refuse_new(cls);
    def_repr(cls);
    cls.def_property_readonly("level", [](const T& key) { return static_cast<std::int32_t>(key.level()); },
                              "The level the key was made at.");
    return cls;
}

template <class T>
py::class_<T> bind_text(py::module_& m, const char* name, const char* doc) {
    py::class_<T> cls(m, name, doc);
    refuse_new(cls);
    def_repr(cls);
    cls.def("__len__", [](const T& text) { return text.length(); }, "Always 1: a stack of matrices is one unit.")
        .def_property_readonly("level", [](const T& text) { return static_cast<int>(text.level()); },
                               "The level of the text.");
    return cls;
}

constexpr const char* engine_doc = R"doc(An engine of the matrix scheme: encrypted stacks of square matrices.

Two constructors:

- ``KQEngine(mode="cpu", *, thread_count=0, device_id=0)``: 256 matrices of 32 x 32.
- ``KQEngine(shape, mode="cpu", *, thread_count=0, device_id=0)``: ``shape`` is (depth, height, width), one of
  (256, 16, 16), (256, 32, 32), (256, 64, 64), (16, 256, 256), (16, 512, 512), (4, 1024, 1024), (4, 2048, 2048).

``mode`` is "cpu", "parallel" (``thread_count`` worker threads, 4 when 0; the results of "cpu" word for word)
or "gpu" (``thread_count`` threads per block, 512 when 0, on CUDA device ``device_id``).

Threads: every method releases the GIL while it computes, and calls on one engine run one at a time (a mutex per
engine); use an engine per thread for parallel work. An object must not be changed by one thread while another uses it.

Pickling: an engine pickles as its configuration; unpickling returns this process's engine of that configuration,
made on first use with fresh randomness. Data objects and keys pickle as their images. Load pickles only from
trusted sources.

Raises:
    ValueError: an unsupported shape ("Not supported shape.") or execution setting.
    RuntimeError: any other mode ("Not supported mode").)doc";

constexpr const char* secret_key_doc = R"doc(Creates a secret key at ``level`` (default: ``max_level``).

Raises:
    RuntimeError: a level outside [0, max_level].)doc";

constexpr const char* switching_key_doc = R"doc(Creates a key from ``secret_key`` at ``level`` (default: ``max_level``).

Raises:
    RuntimeError: a secret key of another engine, or a level outside [0, max_level] or above the secret key's.)doc";

void bind_constructors_and_keys(KQEngineClass& engine) {
    engine
        .def(py::init([](const std::string& mode, int thread_count, int device_id) {
                 return apply_engine_mode(TarvoConfig{}, mode, thread_count, device_id);
             }),
             py::arg("mode") = "cpu", py::kw_only(), py::arg("thread_count") = 0, py::arg("device_id") = 0)
        .def(py::init([](const std::array<int, 3>& shape, const std::string& mode, int thread_count, int device_id) {
                 return apply_engine_mode(tarvo_config_from_shape(shape[0], shape[1], shape[2]), mode, thread_count,
                                          device_id);
             }),
             py::arg("shape"), py::arg("mode") = "cpu", py::kw_only(), py::arg("thread_count") = 0,
             py::arg("device_id") = 0);

    using Secret = SecretKey4D;
    engine
        .def("create_secret_key", py::overload_cast<>(&TarvoEngine::create_secret_key), secret_key_doc)
        .def("create_secret_key", py::overload_cast<int>(&TarvoEngine::create_secret_key), py::arg("level"));
#define VELMORA_KEY_CREATION(name)                                                                               \
    engine.def(#name, py::overload_cast<Secret&>(&TarvoEngine::name), py::arg("secret_key").none(false),         \
               switching_key_doc)                                                                                \
        .def(#name, py::overload_cast<Secret&, int>(&TarvoEngine::name), py::arg("secret_key").none(false),      \
             py::arg("level"));
    VELMORA_KEY_CREATION(create_conjugation_key)
    VELMORA_KEY_CREATION(create_transposition_key)
    VELMORA_KEY_CREATION(create_conjugate_transposition_key)
    VELMORA_KEY_CREATION(create_hadamard_multiplication_key)
    VELMORA_KEY_CREATION(create_matrix_multiplication_key)
    VELMORA_KEY_CREATION(create_rotation_key)
#undef VELMORA_KEY_CREATION
}

}  // namespace

void bind_matrix_scheme(py::module_& m) {
    bind_key<SecretKey4D>(m, "KQSecretKey", "A secret key of the matrix scheme.");
    bind_key<ConjugationKey4D>(m, "KQConjugationKey", "A key that conjugates encrypted matrices.");
    bind_key<TranspositionKey4D>(m, "KQTranspositionKey", "A key that transposes encrypted matrices.");
    bind_key<ConjugateTranspositionKey4D>(m, "KQConjugateTranspositionKey",
                                          "A key that conjugates and transposes encrypted matrices.");
    bind_key<TrioToDuoKey4D>(m, "KQHadamardMultiplicationKey", "A key that relinearizes element-wise products.");
    // The class name is part of the interface, spelling included.
    bind_key<QuadToDuoKey4D>(m, "KQMatrixMultiplcationKey", "A key that relinearizes matrix products.");
    bind_key<RotationKey4D>(m, "KQRotationKey", "A key for width and depth rotations by any amount.");
    bind_text<Plaintext4D>(m, "KQPlaintext", "An encoded stack of matrices.");
    bind_text<Ciphertext4D>(m, "KQCiphertext", "An encrypted stack of matrices.")
        .def_property_readonly("polynomial_count", [](const Ciphertext4D& x) {
            return static_cast<std::uint32_t>(x.polynomial_count());
        }, "The number of polynomials: 2 at rest.");

    KQEngineClass engine(m, "KQEngine", engine_doc);
    bind_constructors_and_keys(engine);
    bind_matrix_methods_through_roll(engine);
    engine.def_property_readonly("slot_count", &TarvoEngine::matrix_slot_count,
                                 "depth x height x width: the values one text holds.");
    bind_matrix_products(engine);
    engine
        .def_property_readonly(
            "shape", [](const TarvoEngine& self) { return std::make_tuple(self.depth(), self.height(), self.width()); },
            "(depth, height, width) of the stacks the engine encrypts.")
        .def_property_readonly("max_level", &TarvoEngine::max_level, "The level of fresh encodings and keys.");
    bind_kq_engine_info(m, engine);
}

}  // namespace tamrel::fhe::python
