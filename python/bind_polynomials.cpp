// Bases, weighted sums, polynomial evaluation, sums along axes and stacking.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_sequences.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;
using Integers = std::vector<std::int64_t>;
using Reals = std::vector<double>;

constexpr const char* power_basis_doc = R"doc(The powers x, x**2, ..., x**max_power of a ciphertext.

x**k sits ceil(log2 k) levels below x; the ciphertext must be in coefficient form and not rescaled.

Returns:
    list[Ciphertext]: max_power new ciphertexts, x first.

Raises:
    RuntimeError: max_power below 1, or a ciphertext below level ceil(log2 max_power).)doc";

constexpr const char* chebyshev_basis_doc = R"doc(The Chebyshev polynomials T_1(x), ..., T_max_power(x) of a ciphertext.

Returns:
    list[Ciphertext]: max_power new ciphertexts, T_1 (a copy of x) first.

Raises:
    RuntimeError: max_power below 1, or a ciphertext below level ceil(log2 max_power).)doc";

constexpr const char* weighted_sum_doc = R"doc(A weighted sum: weights[0] + Σ weights[i]·ciphertexts[i - 1].

Integer weights multiply exactly and keep the level; float weights cost one level. Zero weights are skipped.

Raises:
    RuntimeError: fewer than two weights, only a constant weight, fewer ciphertexts than weights - 1, or
        ciphertexts of different unit counts.)doc";

constexpr const char* polynomial_doc = R"doc(Evaluates c[0] + c[1]·x + ... + c[d]·x**d on a ciphertext.

The whole power basis up to d is made, then weighted by the coefficients. Needs level ceil(log2 d) with integer
coefficients and one more with float ones.

Raises:
    RuntimeError: fewer than two coefficients, only a constant coefficient, or too low a level.)doc";

constexpr const char* chebyshev_polynomial_doc = R"doc(Evaluates Σ c[i]·T_i(x), T_i the Chebyshev polynomials.

Levels and errors as for ``evaluate_polynomial``.)doc";

constexpr const char* sum_doc = R"doc(Sums a ciphertext along an axis: units are rows (axis 0), slots columns (axis 1).

``sum(ciphertext, 0)`` adds the units into one. With a rotation key, ``axis=1`` gives every slot of each unit that
unit's total, and ``axis=None`` (the default) the total of all slots of all units, in one unit.

Raises:
    RuntimeError: an axis other than 0 without a rotation key; an axis other than 0 or 1; a rotation key of None
        for axis 1 or None.)doc";

constexpr const char* vstack_doc = R"doc(One ciphertext made of the units of every ciphertext, in order (copies).

Raises:
    RuntimeError: an empty list, or ciphertexts of different levels or states.)doc";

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
        power_basis_doc);
    engine.def(
        "make_chebyshev_basis",
        [](AbstractEngine& self, Ciphertext& ciphertext, int max_power, RelinearizationKey& key) {
            return self.make_chebyshev_basis(ciphertext, max_power, key);
        },
        py::arg("ciphertext").none(false), py::arg("max_power"), py::arg("relinearization_key").none(false),
        chebyshev_basis_doc);
    engine
        .def(
            "weighted_sum",
            [](AbstractEngine& self, const ObjectList<Ciphertext>& ciphertexts, const Integers& weights) {
                return self.weighted_sum(ciphertexts.items, weights);
            },
            py::arg("ciphertexts"), py::arg("weights"), weighted_sum_doc)
        .def(
            "weighted_sum",
            [](AbstractEngine& self, const ObjectList<Ciphertext>& ciphertexts, const Reals& weights) {
                return self.weighted_sum(ciphertexts.items, weights);
            },
            py::arg("ciphertexts"), py::arg("weights"));
    bind_polynomial_pair<Integers>(engine, "evaluate_polynomial", &AbstractEngine::evaluate_polynomial,
                                   &AbstractEngine::evaluate_polynomial, polynomial_doc);
    bind_polynomial_pair<Integers>(engine, "evaluate_chebyshev_polynomial",
                                   &AbstractEngine::evaluate_chebyshev_polynomial,
                                   &AbstractEngine::evaluate_chebyshev_polynomial, chebyshev_polynomial_doc);
    engine
        .def(
            "sum",
            [](AbstractEngine& self, Ciphertext& ciphertext, int axis) {
                if (axis != 0) throw std::runtime_error("The axis must be 0 when called without the rotation key.");
                return self.sum_axis_0(ciphertext);
            },
            py::arg("ciphertext").none(false), py::arg("axis"), sum_doc)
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
        py::arg("ciphertexts"), vstack_doc);
}

}  // namespace tamrel::fhe::python
