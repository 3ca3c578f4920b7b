// Bases, weighted sums, polynomial evaluation, sums along axes and stacking.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_sequences.hpp"
#include "velmora/python/docstring.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;
using Integers = std::vector<std::int64_t>;
using Reals = std::vector<double>;

template <class Coefficients>
void bind_polynomial_pair(EngineClass& engine, const char* name,
                          std::unique_ptr<Ciphertext> (AbstractEngine::*evaluate)(Ciphertext&, const Integers&,
                                                                                  RelinearizationKey&),
                          std::unique_ptr<Ciphertext> (AbstractEngine::*evaluate_real)(Ciphertext&, const Reals&,
                                                                                       RelinearizationKey&),
                          const char* doc) {
    engine
        .def(
            name,
            [evaluate](AbstractEngine& self, Ciphertext& ciphertext, const Integers& coefficients,
                       RelinearizationKey& key) { return (self.*evaluate)(ciphertext, coefficients, key); },
            py::arg("ciphertext").none(false), py::arg("coefficients"), py::arg("relinearization_key").none(false),
            doc)
        .def(
            name,
            [evaluate_real](AbstractEngine& self, Ciphertext& ciphertext, const Reals& coefficients,
                            RelinearizationKey& key) { return (self.*evaluate_real)(ciphertext, coefficients, key); },
            py::arg("ciphertext").none(false), py::arg("coefficients"), py::arg("relinearization_key").none(false));
}

}  // namespace

void bind_polynomials_and_sums(EngineClass& engine) {
    engine.def(
        "make_power_basis",
        [](AbstractEngine& self, Ciphertext& ciphertext, int max_power, RelinearizationKey& key) {
            return self.make_power_basis(ciphertext, max_power, key);
        },
        py::arg("ciphertext").none(false), py::arg("max_power"), py::arg("relinearization_key").none(false),
        doc("Engine.make_power_basis"));
    engine.def(
        "make_chebyshev_basis",
        [](AbstractEngine& self, Ciphertext& ciphertext, int max_power, RelinearizationKey& key) {
            return self.make_chebyshev_basis(ciphertext, max_power, key);
        },
        py::arg("ciphertext").none(false), py::arg("max_power"), py::arg("relinearization_key").none(false),
        doc("Engine.make_chebyshev_basis"));
    engine
        .def(
            "weighted_sum",
            [](AbstractEngine& self, const ObjectList<Ciphertext>& ciphertexts, const Integers& weights) {
                return self.weighted_sum(ciphertexts.items, weights);
            },
            py::arg("ciphertexts"), py::arg("weights"), doc("Engine.weighted_sum"))
        .def(
            "weighted_sum",
            [](AbstractEngine& self, const ObjectList<Ciphertext>& ciphertexts, const Reals& weights) {
                return self.weighted_sum(ciphertexts.items, weights);
            },
            py::arg("ciphertexts"), py::arg("weights"));
    bind_polynomial_pair<Integers>(engine, "evaluate_polynomial", &AbstractEngine::evaluate_polynomial,
                                   &AbstractEngine::evaluate_polynomial, doc("Engine.evaluate_polynomial"));
    bind_polynomial_pair<Integers>(engine, "evaluate_chebyshev_polynomial",
                                   &AbstractEngine::evaluate_chebyshev_polynomial,
                                   &AbstractEngine::evaluate_chebyshev_polynomial, doc("Engine.evaluate_chebyshev_polynomial"));
    engine
        .def(
            "sum",
            [](AbstractEngine& self, Ciphertext& ciphertext, int axis) {
                if (axis != 0) throw std::runtime_error("The axis must be 0 when called without the rotation key.");
                return self.sum_axis_0(ciphertext);
            },
            py::arg("ciphertext").none(false), py::arg("axis"), doc("Engine.sum"))
        .def(
            "sum",
            [](AbstractEngine& self, Ciphertext& ciphertext, std::optional<RotationKey*> key,
               std::optional<int> axis) {
                if (axis && static_cast<unsigned>(*axis) > 1u) {
                    throw std::runtime_error("The axis must be either 0 or 1.");
                }
                if (axis && *axis == 0) return self.sum_axis_0(ciphertext);
                // The engine's key checks take a key: a missing one is refused here, before any work.
                if (!key || !*key) {
                    throw std::runtime_error(axis ? "The rotation key must be given to sum along axis 1."
                                                  : "The rotation key must be given to sum along all axes.");
                }
                return axis ? self.sum_axis_1(ciphertext, **key) : self.sum(ciphertext, **key);
            },
            py::arg("ciphertext").none(false), py::arg("rotation_key"), py::arg("axis") = py::none());
    engine.def(
        "vstack",
        [](AbstractEngine& self, const ObjectList<Ciphertext>& ciphertexts) { return self.vstack(ciphertexts.items); },
        py::arg("ciphertexts"), doc("Engine.vstack"));
}

}  // namespace tamrel::fhe::python
