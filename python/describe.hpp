#pragma once

// The repr of data objects and keys: one builder that reports whatever the object answers (ring degree, slots,
// level, units, NTT form, complex flag, device), so every class shows the same fields under the same names.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "velmora/core/data.hpp"
#include "velmora/core/data_flag.hpp"

namespace tamrel::fhe::python {

namespace describe_detail {

/// The object whose format fields stand for `object`: the object itself, or the key-switching key inside a key.
template <class T>
const auto& format_source(const T& object) {
    if constexpr (requires { object.key()->log_coeff_count(); }) {
        return *object.key();
    } else if constexpr (requires { object.key().log_dimension(); }) {
        return object.key();
    } else {
        return object;
    }
}

/// A key-switching or text record inside a composite object (null when it holds none), for its format fields.
template <class T>
const Data* inner_record(const T& object) {
    if constexpr (requires { object.fixed_rotation_keys(); }) {
        return object.fixed_rotation_keys().empty() ? nullptr : object.fixed_rotation_keys().front()->key();
    } else if constexpr (requires { object.entries(); }) {
        return object.entries().empty() ? nullptr : object.entries().begin()->second.first->key();
    } else if constexpr (requires { object.small_key(); }) {
        return object.small_key() == nullptr ? nullptr : object.small_key()->to_sparse();
    } else if constexpr (requires { object.to_sparse(); }) {
        return object.to_sparse();
    } else if constexpr (requires { object.diagonals(); }) {
        if (object.diagonals().empty() || object.diagonals().begin()->second.empty()) return nullptr;
        return object.diagonals().begin()->second.begin()->second.get();
    } else {
        return nullptr;
    }
}

inline void add(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += '=';
    out += value;
}

}  // namespace describe_detail

/// "<velmora.Ciphertext ring_degree=16384 slots=8192 level=7 units=1 ntt=True complex=False device=cpu>"; a text
/// without units shows units=0 and nothing read from its first unit.
template <class T>
std::string describe(const pybind11::handle& cls, const T& object) {
    using describe_detail::add;
    std::string out = "<velmora." + pybind11::str(cls.attr("__name__")).template cast<std::string>();
    int units = 1;
    if constexpr (requires { object.size(); }) units = object.size();
    if (units > 0) {
        const auto& source = describe_detail::format_source(object);
        if constexpr (requires { source.log_coeff_count(); }) {
            add(out, "ring_degree", std::to_string(std::int64_t{1} << source.log_coeff_count()));
            add(out, "slots", std::to_string(std::int64_t{1} << source.log_slot_count()));
        }
        if constexpr (requires { object.delta(); }) add(out, "delta", std::to_string(object.delta()));
        if constexpr (requires { object.level(); }) add(out, "level", std::to_string(static_cast<int>(object.level())));
        if constexpr (requires { source.flags(); }) {
            add(out, "ntt", is_ntt(source.flags()) ? "True" : "False");
            add(out, "complex", is_complex(source.flags()) ? "True" : "False");
        }
    }
    if constexpr (requires { object.size(); }) add(out, "units", std::to_string(units));
    if constexpr (requires { object.polynomial_count(); }) {
        if (units > 0) add(out, "polynomials", std::to_string(object.polynomial_count()));
    }
    if (units > 0) {
        add(out, "device", object.is_cuda() ? "cuda:" + std::to_string(object.device_id()) : std::string("cpu"));
    }
    return out + '>';
}

/// (preset, log_slot_count, log_coeff_count, special_prime_count) of the engine that made the object: what a
/// compatible engine must have. None for a composite object without records.
template <class T>
pybind11::object format_of(const T& object) {
    const auto& source = describe_detail::format_source(object);
    if constexpr (requires { source.log_coeff_count(); }) {
        if constexpr (requires { object.size(); }) {
            if (object.size() == 0) return pybind11::none();
        }
        return pybind11::make_tuple(source.preset(), source.log_slot_count(), source.log_coeff_count(),
                                    source.special_prime_count());
    } else {
        const Data* record = describe_detail::inner_record(object);
        if (record == nullptr) return pybind11::none();
        return format_of(*record);
    }
}

/// Registers `describe` as the class's __repr__, and for CKKS objects `_format` (what pickling needs).
template <class Class>
void def_repr(Class& cls) {
    using T = typename Class::type;
    cls.def("__repr__", [](pybind11::handle self) {
        return describe(pybind11::type::handle_of(self), self.template cast<const T&>());
    });
    if constexpr (std::is_base_of_v<CudaData, T>) {
        cls.def_property_readonly("_format", [](const T& object) { return format_of(object); });
    }
}

}  // namespace tamrel::fhe::python
