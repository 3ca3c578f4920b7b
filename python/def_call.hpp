#pragma once

// Overloads that only hand their arguments to the engine, declared by their parameter types and names.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "velmora/python/bindings.hpp"

namespace tamrel::fhe::python {

/// How a parameter of type `T` is taken: a data object or key by reference, None refused; any other value as is.
template <class T>
using Param = std::conditional_t<std::is_base_of_v<CudaData, T>, T&, T>;

template <class T>
pybind11::arg param_arg(const char* name) {
    pybind11::arg arg(name);
    if constexpr (std::is_base_of_v<CudaData, T>) arg.none(false);
    return arg;
}

/// `name(<names>...)` with parameters of the types `Params...`; `call(self, params...)` computes, with the GIL
/// released as in every engine call.
template <class... Params, class Call, class... Extra>
void def_call(EngineClass& engine, const char* name, const std::array<const char*, sizeof...(Params)>& names,
              Call call, const Extra&... extra) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        engine.def(
            name, [call](AbstractEngine& self, Param<Params>... params) { return call(self, params...); },
            param_arg<Params>(names[I])..., extra...);
    }(std::index_sequence_for<Params...>{});
}

}  // namespace tamrel::fhe::python
