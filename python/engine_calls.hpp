#pragma once

// Engine calls run without the GIL, one at a time per engine. Every method registered on an engine class goes
// through EngineClassOf::def, which wraps a callable whose arguments and result are plain C++ values: its
// arguments are converted before the wrapper runs and its result after it returns, so only the computation runs
// with the GIL released. Callables that touch Python objects themselves (numpy arrays, tensors, byte strings)
// are registered unchanged and call `released` around their computation.
//
// The per-engine mutex is taken after the GIL is released: a thread waiting for a busy engine never holds the GIL,
// and the thread holding the engine never waits for the GIL before it lets the engine go.

#include <pybind11/pybind11.h>

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/convert_numpy.hpp"

namespace tamrel::fhe::python {

namespace py = pybind11;

/// The mutex of the engine at `engine`, made on first use. Call with the GIL held (the GIL guards the table).
std::mutex& engine_mutex(const void* engine);

/// `compute()` with the GIL released and the engine's mutex held.
template <class Compute>
decltype(auto) released(const void* engine, Compute&& compute) {
    std::mutex& mutex = engine_mutex(engine);
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(mutex);
    return std::forward<Compute>(compute)();
}

namespace detail {

/// Types that are or hold Python objects: they are only touched with the GIL held.
template <class T>
struct holds_python : std::is_base_of<py::handle, T> {};
template <class T>
struct holds_python<InputArray<T>> : std::true_type {};
template <class... T>
struct holds_python<std::variant<T...>> : std::disjunction<holds_python<T>...> {};
template <class T>
inline constexpr bool holds_python_v = holds_python<std::remove_cv_t<std::remove_reference_t<T>>>::value;

/// The parameter list and result of a callable with one signature: a lambda or a member function pointer.
template <class F, class = void>
struct signature {
    static constexpr bool known = false;
};
template <class C, class R, class Self, class... A>
struct lambda_signature {
    static constexpr bool known = true;
    static constexpr bool plain = !holds_python_v<R> && !(holds_python_v<A> || ...);

    template <class F>
    static auto wrap(F f) {
        return [f = std::move(f)](Self self, A... args) -> R {
            return released(&self, [&]() -> R { return f(std::forward<Self>(self), std::forward<A>(args)...); });
        };
    }
};
template <class F>
struct signature<F, std::void_t<decltype(&F::operator())>> : signature<decltype(&F::operator())> {};
template <class C, class R, class Self, class... A>
struct signature<R (C::*)(Self, A...) const> : lambda_signature<C, R, Self, A...> {};
template <class C, class R, class Self, class... A>
struct signature<R (C::*)(Self, A...)> : lambda_signature<C, R, Self, A...> {};

/// A member function pointer of the engine class: `self` is the object it is called on.
template <class Engine, class M, class = void>
struct member_signature {
    static constexpr bool known = false;
};
template <class Engine, class R, class... A>
struct member_signature<Engine, R (Engine::*)(A...), void> {
    static constexpr bool known = true;
    static constexpr bool plain = !holds_python_v<R> && !(holds_python_v<A> || ...);

    static auto wrap(R (Engine::*method)(A...)) {
        return [method](Engine& self, A... args) -> R {
            return released(&self, [&]() -> R { return (self.*method)(std::forward<A>(args)...); });
        };
    }
};

}  // namespace detail

/// py::class_ for an engine, whose `def` releases the GIL around every plain C++ callable (see above).
template <class Engine>
class EngineClassOf : public py::class_<Engine> {
    using Base = py::class_<Engine>;

public:
    using Base::Base;
    using Base::def;

    template <class Func, class... Extra>
    EngineClassOf& def(const char* name, Func&& f, const Extra&... extra) {
        using F = std::decay_t<Func>;
        if constexpr (std::is_member_function_pointer_v<F>) {
            using S = detail::member_signature<Engine, F>;
            if constexpr (S::known && S::plain) {
                Base::def(name, S::wrap(f), extra...);
            } else {
                Base::def(name, std::forward<Func>(f), extra...);
            }
        } else {
            using S = detail::signature<F>;
            if constexpr (S::known) {
                if constexpr (S::plain) {
                    Base::def(name, S::wrap(F(std::forward<Func>(f))), extra...);
                } else {
                    Base::def(name, std::forward<Func>(f), extra...);
                }
            } else {
                Base::def(name, std::forward<Func>(f), extra...);
            }
        }
        return *this;
    }

    template <class... Args>
    EngineClassOf& def_property_readonly(Args&&... args) {
        Base::def_property_readonly(std::forward<Args>(args)...);
        return *this;
    }
};

}  // namespace tamrel::fhe::python
