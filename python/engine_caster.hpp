#pragma once

// Every binding that takes an engine (its methods, `self` included) loads it through these casters. An engine object
// made by `Engine.__new__(Engine)` (or `KQEngine.__new__(KQEngine)`) without `__init__` holds no engine, and
// pybind11 would hand a method uninitialised memory in its place; such an object is refused with TypeError instead.
// Include this header wherever an engine crosses the binding layer, so that every translation unit sees the same
// casters.

#include <pybind11/pybind11.h>

#include <string>

#include "velmora/ckks/engine/abstract_engine.hpp"
#include "velmora/matrix/tarvo_engine.hpp"

namespace pybind11::detail {

/// `Name` is the Python class name, as in `velmora.Engine`.
template <class Engine, const char* Name>
class initialized_engine_caster : public type_caster_base<Engine> {
public:
    bool load(handle source, bool convert) {
        if (source && isinstance(source, get_type_handle(typeid(Engine), false)) &&
            !reinterpret_cast<instance*>(source.ptr())->get_value_and_holder().holder_constructed()) {
            throw type_error(std::string("velmora.") + Name +
                             ": the object was made without calling __init__ and holds no engine; call " + Name +
                             "(...) instead.");
        }
        return type_caster_base<Engine>::load(source, convert);
    }
};

inline constexpr char engine_class_name[] = "Engine";
inline constexpr char kq_engine_class_name[] = "KQEngine";

template <>
class type_caster<tamrel::fhe::AbstractEngine>
    : public initialized_engine_caster<tamrel::fhe::AbstractEngine, engine_class_name> {};

template <>
class type_caster<tamrel::fhe::TarvoEngine>
    : public initialized_engine_caster<tamrel::fhe::TarvoEngine, kq_engine_class_name> {};

}  // namespace pybind11::detail
