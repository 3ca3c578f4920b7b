// The class Engine: its four constructors, its placement methods and its two properties.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ckks/engine/engine.hpp"
#include "velmora/params/config_builders.hpp"
#include "velmora/params/engine_factory.hpp"
#include "velmora/python/bindings.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;
using EnginePointer = std::unique_ptr<AbstractEngine>;

EnginePointer engine_factory_from_flags(const std::string& mode, std::optional<std::int32_t> slot_count,
                                        bool use_bootstrap, bool use_multiparty, bool use_bootstrap_to_14_levels,
                                        std::int32_t thread_count, std::int32_t cuda_grid_size_multiplier,
                                        std::int32_t device_id) {
    py::gil_scoped_release release;  // the arguments are C++ values
    return make_engine_from_flags<CKKSEngine>(mode, slot_count, use_bootstrap, use_multiparty,
                                              use_bootstrap_to_14_levels, thread_count, cuda_grid_size_multiplier,
                                              device_id);
}

EnginePointer engine_factory_from_max_level(std::int32_t max_level, const std::string& mode, bool use_multiparty,
                                            std::int32_t thread_count, std::int32_t cuda_grid_size_multiplier,
                                            std::int32_t device_id) {
    py::gil_scoped_release release;  // the arguments are C++ values
    const CKKSConfig config =
        use_multiparty ? multiparty_config_from_max_level(max_level, false) : config_from_max_level(max_level, false);
    return make_engine_for_mode<CKKSEngine>(config, mode, thread_count, cuda_grid_size_multiplier, device_id);
}

EnginePointer engine_factory_from_slot_count_and_max_level(std::int32_t slot_count, std::int32_t max_level,
                                                           const std::string& mode, bool use_multiparty,
                                                           std::int32_t thread_count,
                                                           std::int32_t cuda_grid_size_multiplier,
                                                           std::int32_t device_id) {
    py::gil_scoped_release release;  // the arguments are C++ values
    const CKKSConfig config = use_multiparty ? multiparty_config_from_max_level(slot_count, max_level, false)
                                             : config_from_max_level(slot_count, max_level, false);
    return make_engine_for_mode<CKKSEngine>(config, mode, thread_count, cuda_grid_size_multiplier, device_id);
}

EnginePointer engine_factory_from_counts(std::int32_t log_coeff_count, std::int32_t special_prime_count,
                                         const std::string& mode, std::optional<std::int32_t> log_slot_count,
                                         bool use_multiparty, std::int32_t thread_count,
                                         std::int32_t cuda_grid_size_multiplier, std::int32_t device_id) {
    py::gil_scoped_release release;  // the arguments are C++ values
    CKKSConfig config;  // log N 14, full slots, one special prime, derived max level, preset 6, one stream
    if (log_slot_count) config.log_slot_count = *log_slot_count;
    config.log_coeff_count = log_coeff_count;
    config.special_prime_count = special_prime_count;
    if (use_multiparty) config.preset = 8;
    return make_engine_for_mode<CKKSEngine>(config, mode, thread_count, cuda_grid_size_multiplier, device_id);
}

constexpr const char* engine_doc = R"doc(A CKKS engine: keys, encoding, encryption and computation on encrypted
vectors of real or complex slots.

Four constructors, tried in this order:

- ``Engine(mode="cpu", *, slot_count=None, use_bootstrap=False, use_multiparty=False,
  use_bootstrap_to_14_levels=False, ...)``: the default ring (2^14 coefficients, 8192 slots, max level 7), or
  the configuration the flags select.
- ``Engine(max_level, mode="cpu", *, use_multiparty=False, ...)``: the smallest ring reaching ``max_level``.
- ``Engine(*, slot_count, max_level, mode="cpu", use_multiparty=False, ...)``: the same with fewer slots
  (``slot_count`` is rounded up to a power of two).
- ``Engine(log_coeff_count, special_prime_count, mode="cpu", *, log_slot_count=None, use_multiparty=False, ...)``:
  explicit ring parameters.

``mode`` is "cpu", "parallel" (a pool of ``thread_count`` workers, 4 when 0) or "gpu" (``thread_count`` threads
per block, 512 when 0; ``cuda_grid_size_multiplier``; ``device_id``). Every constructor also takes the keyword
arguments ``thread_count=0``, ``cuda_grid_size_multiplier=4`` and ``device_id=0``.

Threads: every method releases the GIL while it computes, and calls on one engine run one at a time (a mutex per
engine); use an engine per thread for parallel work. An object must not be changed by one thread (``out=``,
``to_cpu``, ``to_cuda``) while another uses it.

Pickling: an engine pickles as its configuration; unpickling returns this process's engine of that configuration,
made on first use with fresh randomness. Data objects and keys pickle as their images. Load pickles only from
trusted sources.

Raises:
    ValueError: a refused configuration ("Not supported max level.", "The given slot count is too small.", ...).
    RuntimeError: an unknown mode ("Not supported mode").)doc";

}  // namespace

EngineClass bind_engine_class(py::module_& m) {
    EngineClass engine(m, "Engine", engine_doc);
    engine
        .def(py::init(&engine_factory_from_flags), py::arg("mode") = "cpu", py::kw_only(),
             py::arg("slot_count") = py::none(), py::arg("use_bootstrap") = false, py::arg("use_multiparty") = false,
             py::arg("use_bootstrap_to_14_levels") = false, py::arg("thread_count") = 0,
             py::arg("cuda_grid_size_multiplier") = 4, py::arg("device_id") = 0,
             "An engine of the default ring, or of the configuration the flags select; max level 7 when only "
             "slot_count is given, 4 with use_multiparty.")
        .def(py::init(&engine_factory_from_max_level), py::arg("max_level"), py::arg("mode") = "cpu",
             py::kw_only(), py::arg("use_multiparty") = false, py::arg("thread_count") = 0,
             py::arg("cuda_grid_size_multiplier") = 4, py::arg("device_id") = 0,
             "An engine of the smallest ring whose level count reaches max_level.")
        .def(py::init(&engine_factory_from_slot_count_and_max_level), py::kw_only(), py::arg("slot_count"),
             py::arg("max_level"), py::arg("mode") = "cpu", py::arg("use_multiparty") = false,
             py::arg("thread_count") = 0, py::arg("cuda_grid_size_multiplier") = 4, py::arg("device_id") = 0,
             "An engine of the smallest ring reaching max_level, with slot_count slots (rounded up to a power of "
             "two).")
        .def(py::init(&engine_factory_from_counts), py::arg("log_coeff_count"), py::arg("special_prime_count"),
             py::arg("mode") = "cpu", py::kw_only(), py::arg("log_slot_count") = py::none(),
             py::arg("use_multiparty") = false, py::arg("thread_count") = 0,
             py::arg("cuda_grid_size_multiplier") = 4, py::arg("device_id") = 0,
             "An engine of 2^log_coeff_count coefficients and special_prime_count special primes; all slots "
             "unless log_slot_count is given.");
    return engine;
}

void bind_engine_placement(EngineClass& engine) {
    engine
        .def(
            "to_cpu", [](AbstractEngine& self, CudaData& data) { self.to_cpu(data); }, py::arg("data").none(false),
            R"doc(Moves a data object to host memory; one already there is left alone.)doc")
        .def(
            "to_cuda", [](AbstractEngine& self, CudaData& data) { self.to_cuda(data); },
            py::arg("data").none(false),
            R"doc(Moves a data object to the engine's GPU; one already on a device is left alone.

Raises:
    RuntimeError: "Engine is not in GPU mode" on a "cpu" or "parallel" engine.)doc")
        .def_property_readonly(
            "slot_count", [](const AbstractEngine& self) { return self.slot_count(); },
            "The number of slots of one unit.")
        .def_property_readonly(
            "max_level", [](const AbstractEngine& self) { return self.max_level(); },
            "The highest level of plaintexts and ciphertexts; the default level of encoding and encryption.");
}

}  // namespace tamrel::fhe::python
