#pragma once

#include <exception>
#include <string>

namespace tamrel::fhe::testing_data {

/// The text of the `Exception` that `fn` throws, or "" when it does not throw.
template <class Exception = std::exception, class Fn>
std::string exception_text(Fn&& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace tamrel::fhe::testing_data
