// What an engine reports about itself: its repr, the read-only properties users choose and trust parameters by,
// and its configuration (what an engine pickles as).
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/ckks/engine/engine.hpp"
#include "velmora/params/engine_factory.hpp"
#include "velmora/python/bindings.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

/// Largest log2 of the modulus (special primes included) for 128-bit security with ternary secrets, by ring degree.
std::optional<int> security_bound_bits(int log_coeff_count) {
    static const std::map<int, int> bounds{{12, 109}, {13, 218}, {14, 438}, {15, 881}, {16, 1747}, {17, 3523}};
    const auto found = bounds.find(log_coeff_count);
    if (found == bounds.end()) return std::nullopt;
    return found->second;
}

std::vector<int> bit_sizes(const std::vector<std::uint64_t>& primes, std::size_t count) {
    std::vector<int> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<int>(std::bit_width(primes[i])));
    return out;
}

/// ceil(log2) of the product of the distinct primes: the extra top prime of a one-more-level chain repeats a
/// special prime, so it adds nothing to the modulus an attacker faces.
int modulus_bits(const std::vector<std::uint64_t>& primes) {
    long double bits = 0.0L;
    for (const std::uint64_t prime : std::set<std::uint64_t>(primes.begin(), primes.end())) {
        bits += std::log2(static_cast<long double>(prime));
    }
    return static_cast<int>(std::ceil(bits));
}

const CKKSParameters& parameters_of(const AbstractEngine& engine) {
    const auto* concrete = dynamic_cast<const CKKSEngine*>(&engine);
    if (concrete == nullptr) throw std::runtime_error("The engine reports no parameters.");
    return concrete->parameters();
}

// The fields both schemes' configurations hold, in the order the dictionaries list them.
template <class Config>
void put_shared_fields(py::dict& d, const Config& c) {
    d["special_prime_count"] = c.special_prime_count;
    d["max_level"] = c.max_level;
    d["preset"] = static_cast<int>(c.preset);
    d["mode"] = c.mode;
    d["stream_count"] = c.stream_count;
    d["thread_count"] = c.thread_count;
}

template <class Config>
void take_shared_fields(Config& c, const py::dict& d) {
    c.special_prime_count = d["special_prime_count"].cast<std::int32_t>();
    c.max_level = d["max_level"].cast<std::int32_t>();
    c.preset = static_cast<SchemePreset>(d["preset"].cast<std::uint8_t>());
    c.mode = d["mode"].cast<std::int32_t>();
    c.stream_count = d["stream_count"].cast<std::int32_t>();
    c.thread_count = d["thread_count"].cast<std::int32_t>();
}

py::dict ckks_config_dict(const CKKSConfig& c) {
    py::dict d;
    d["log_coeff_count"] = c.log_coeff_count;
    d["log_slot_count"] = c.log_slot_count;
    put_shared_fields(d, c);
    d["cuda_grid_size_multiplier"] = c.cuda_grid_size_multiplier;
    d["device_ids"] = c.device_ids;
    return d;
}

py::dict tarvo_config_dict(const TarvoConfig& c) {
    py::dict d;
    d["log_dimension"] = c.log_dimension;
    d["log_depth_count"] = c.log_depth_count;
    put_shared_fields(d, c);
    d["device_ids"] = c.device_ids;
    return d;
}

CKKSConfig ckks_config_from(const py::dict& d) {
    CKKSConfig c;
    c.log_coeff_count = d["log_coeff_count"].cast<std::int32_t>();
    c.log_slot_count = d["log_slot_count"].cast<std::int32_t>();
    take_shared_fields(c, d);
    c.cuda_grid_size_multiplier = d["cuda_grid_size_multiplier"].cast<std::int32_t>();
    c.device_ids = d["device_ids"].cast<std::vector<std::int32_t>>();
    return c;
}

TarvoConfig tarvo_config_from(const py::dict& d) {
    TarvoConfig c;
    c.log_dimension = d["log_dimension"].cast<std::int32_t>();
    c.log_depth_count = d["log_depth_count"].cast<std::int32_t>();
    take_shared_fields(c, d);
    c.device_ids = d["device_ids"].cast<std::vector<std::int32_t>>();
    return c;
}

std::string mode_name(std::int32_t mode) {
    return mode == cpu_mode ? "cpu" : mode == parallel_mode ? "parallel" : "gpu";
}

constexpr const char* prime_bit_sizes_doc = "Bit sizes of the chain's primes, the special primes left out.";
constexpr const char* modulus_bits_doc =
    "Bits of the whole modulus, special primes included: what the 128-bit bound of the homomorphic-encryption "
    "standard limits.";

}  // namespace

void bind_engine_info(py::module_& m, EngineClass& engine) {
    engine
        .def_property_readonly(
            "log_coeff_count", [](const AbstractEngine& self) { return parameters_of(self).log_coeff_count(); },
            "log2 of the ring degree.")
        .def_property_readonly(
            "special_prime_count",
            [](const AbstractEngine& self) { return parameters_of(self).special_prime_count(); },
            "The number of special primes of key switching.")
        .def_property_readonly(
            "mode", [](const AbstractEngine& self) { return self.mode(); }, R"doc("cpu", "parallel" or "gpu".)doc")
        .def_property_readonly(
            "thread_count", [](const AbstractEngine& self) { return parameters_of(self).thread_count(); },
            "Worker threads in \"parallel\" mode, threads per block in \"gpu\" mode; 0 in \"cpu\" mode.")
        .def_property_readonly(
            "prime_bit_sizes",
            [](const AbstractEngine& self) {
                const CKKSParameters& p = parameters_of(self);
                return bit_sizes(p.primes(), p.primes().size() - static_cast<std::size_t>(p.special_prime_count()));
            },
            prime_bit_sizes_doc)
        .def_property_readonly(
            "modulus_bits", [](const AbstractEngine& self) { return modulus_bits(parameters_of(self).primes()); },
            modulus_bits_doc)
        .def_property_readonly(
            "security_bound_bits",
            [](const AbstractEngine& self) { return security_bound_bits(parameters_of(self).log_coeff_count()); },
            "The largest modulus_bits of 128-bit security for this ring degree (ternary secrets); None for a ring "
            "outside 2^12..2^17.")
        .def_property_readonly(
            "meets_128_bit_security",
            [](const AbstractEngine& self) {
                const CKKSParameters& p = parameters_of(self);
                const std::optional<int> bound = security_bound_bits(p.log_coeff_count());
                return bound.has_value() && modulus_bits(p.primes()) <= *bound;
            },
            "Whether modulus_bits is within security_bound_bits.")
        .def_property_readonly(
            "_config", [](const AbstractEngine& self) { return ckks_config_dict(parameters_of(self).config()); })
        .def("__repr__", [](const AbstractEngine& self) {
            const CKKSParameters& p = parameters_of(self);
            return "<velmora.Engine mode=" + self.mode() + " ring_degree=" +
                   std::to_string(std::int64_t{1} << p.log_coeff_count()) +
                   " slots=" + std::to_string(self.slot_count()) + " max_level=" + std::to_string(self.max_level()) +
                   " special_primes=" + std::to_string(p.special_prime_count()) +
                   " threads=" + std::to_string(p.thread_count()) + ">";
        });
    m.def(
        "_engine_from_config",
        [](const py::dict& config) -> std::unique_ptr<AbstractEngine> {
            const CKKSConfig parsed = ckks_config_from(config);
            py::gil_scoped_release release;
            return new_ckks_engine<CKKSEngine>(parsed);
        },
        py::arg("config"));
}

void bind_kq_engine_info(py::module_& m, KQEngineClass& engine) {
    engine
        .def_property_readonly(
            "special_prime_count", [](const TarvoEngine& self) { return self.parameters().special_prime_count(); },
            "The number of special primes of key switching.")
        .def_property_readonly(
            "mode", [](const TarvoEngine& self) { return mode_name(self.parameters().mode()); },
            R"doc("cpu" or "gpu".)doc")
        .def_property_readonly(
            "thread_count", [](const TarvoEngine& self) { return self.parameters().thread_count(); },
            "Threads per block in \"gpu\" mode; 0 in \"cpu\" mode.")
        .def_property_readonly(
            "prime_bit_sizes",
            [](const TarvoEngine& self) {
                const TarvoParameters& p = self.parameters();
                return bit_sizes(p.primes(), p.primes().size() - static_cast<std::size_t>(p.special_prime_count()));
            },
            prime_bit_sizes_doc)
        .def_property_readonly(
            "modulus_bits", [](const TarvoEngine& self) { return modulus_bits(self.parameters().primes()); },
            modulus_bits_doc)
        .def_property_readonly("_config",
                               [](const TarvoEngine& self) { return tarvo_config_dict(self.parameters().config()); })
        .def("__repr__", [](const TarvoEngine& self) {
            return "<velmora.KQEngine mode=" + mode_name(self.parameters().mode()) + " shape=(" +
                   std::to_string(self.depth()) + ", " + std::to_string(self.height()) + ", " +
                   std::to_string(self.width()) + ") ring_degree=" +
                   std::to_string(self.parameters().coefficient_count()) +
                   " max_level=" + std::to_string(self.max_level()) +
                   " special_primes=" + std::to_string(self.parameters().special_prime_count()) + ">";
        });
    m.def(
        "_kq_engine_from_config",
        [](const py::dict& config) -> std::unique_ptr<TarvoEngine> {
            const TarvoConfig parsed = tarvo_config_from(config);
            py::gil_scoped_release release;
            return new_tarvo_engine(parsed);
        },
        py::arg("config"));
}

}  // namespace tamrel::fhe::python
