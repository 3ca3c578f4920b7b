#pragma once

// Every binding that takes the Engine (its methods, `self` included) loads it through this caster. An Engine made
// by `Engine.__new__(Engine)` without `__init__` holds no engine, and pybind11 would hand a method uninitialised
// memory in its place; such an object is refused with TypeError instead. Include this header wherever
// AbstractEngine crosses the binding layer, so that every translation unit sees the same caster.

#include <pybind11/pybind11.h>

#include "ckks/engine/abstract_engine.hpp"

namespace pybind11::detail {

template <>
class type_caster<tamrel::fhe::AbstractEngine> : public type_caster_base<tamrel::fhe::AbstractEngine> {
public:
    bool load(handle source, bool convert) {
        if (source && isinstance(source, get_type_handle(typeid(tamrel::fhe::AbstractEngine), false)) &&
            !reinterpret_cast<instance*>(source.ptr())->get_value_and_holder().holder_constructed()) {
            throw type_error(
                "velmora.Engine: the object was made without calling __init__ and holds no engine; call "
                "Engine(...) instead.");
        }
        return type_caster_base<tamrel::fhe::AbstractEngine>::load(source, convert);
    }
};

}  // namespace pybind11::detail
