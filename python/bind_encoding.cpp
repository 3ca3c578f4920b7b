// Encoding numpy arrays into plaintexts and light plaintexts, and decoding plaintexts into numpy arrays.
#include <cstdint>

#include "velmora/core/data_flag.hpp"
#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/convert_numpy.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

std::int64_t unit_length(const AbstractEngine& engine) { return engine.slot_count(); }

constexpr const char* encode_doc = R"doc(Encodes an array of real or complex values into a plaintext.

The values are taken in row-major order and zero-padded to a whole number of units of ``slot_count`` values.
A float64 array (or any real array-like) gives a real plaintext, a complex128 array (or any array-like holding a
complex value) a complex one.

Args:
    array: the values; finite.
    level: the plaintext's level (default: ``max_level``).

Returns:
    Plaintext: one unit per ``slot_count`` values.

Raises:
    ValueError: a value that is NaN or infinite, or more than 2**31 - 1 values.
    RuntimeError: a level the engine cannot reach.)doc";

constexpr const char* encode_light_doc = R"doc(Encodes an array of real or complex values into a light plaintext.

A light plaintext holds one prime per unit: a cheaper operand for products. The values are taken and padded as
by ``encode``.

Args:
    array: the values; finite.
    level: the plaintext's level (default: ``max_level``; level 0 is refused).

Returns:
    LightPlaintext: one unit per ``slot_count`` values.

Raises:
    ValueError: a value that is NaN or infinite, or more than 2**31 - 1 values.
    RuntimeError: a level the engine cannot reach, or an engine whose scale does not fit one prime.)doc";

constexpr const char* decode_doc = R"doc(Decodes a plaintext into a one-dimensional array.

Returns:
    numpy.ndarray: ``len(plaintext) * slot_count`` values, padding included; complex128 for a plaintext encoded
    from complex values, float64 otherwise.

Raises:
    RuntimeError: a plaintext the engine cannot decode (for example a rescaled one).)doc";

/// The overloads of `name` for `Array`, without then with a level: the padded values go to `encode(self, values)`
/// or `encode(self, values, level)` with the GIL released.
template <class Array, class Encode>
void bind_encoder_for(EngineClass& engine, const char* name, const char* doc, Encode encode) {
    engine
        .def(
            name,
            [encode](AbstractEngine& self, const Array& array) {
                auto values = numpy_to_padded_vector(array, unit_length(self));
                return released(&self, [&] { return encode(self, values); });
            },
            py::arg("array"), doc)
        .def(
            name,
            [encode](AbstractEngine& self, const Array& array, Level level) {
                auto values = numpy_to_padded_vector(array, unit_length(self));
                return released(&self, [&] { return encode(self, values, level.value); });
            },
            py::arg("array"), py::arg("level"));
}

/// Real arrays first, under the docstring, then complex arrays.
template <class Encode>
void bind_encoder(EngineClass& engine, const char* name, const char* doc, Encode encode) {
    bind_encoder_for<RealArray>(engine, name, doc, encode);
    bind_encoder_for<ComplexArray>(engine, name, nullptr, encode);
}

}  // namespace

void bind_encode(EngineClass& engine) {
    bind_encoder(engine, "encode", encode_doc,
                 [](AbstractEngine& self, const auto& values, auto... level) { return self.encode(values, level...); });
}

void bind_encode_to_light_plaintext(EngineClass& engine) {
    bind_encoder(engine, "encode_to_light_plaintext", encode_light_doc,
                 [](AbstractEngine& self, const auto& values, auto... level) {
                     return self.encode_to_light_plaintext(values, level...);
                 });
}

void bind_decode(EngineClass& engine) {
    engine.def(
        "decode",
        [](AbstractEngine& self, Plaintext& plaintext) -> RealOrComplexArray {
            if (is_complex(plaintext.flags())) {
                return vector_to_numpy(released(&self, [&] { return self.decode_complex(plaintext); }));
            }
            return vector_to_numpy(released(&self, [&] { return self.decode(plaintext); }));
        },
        py::arg("plaintext").none(false), decode_doc);
}

}  // namespace tamrel::fhe::python
