#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tamrel::fhe::testing {

/// Runs `fn` and checks that it throws exactly `Exception` with the text `message`.
template <class Exception, class Fn>
::testing::AssertionResult throws_with(Fn&& fn, const std::string& message) {
    try {
        fn();
    } catch (const Exception& e) {
        if (message == e.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << e.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another exception type: \"" << e.what() << "\"";
    }
    return ::testing::AssertionFailure() << "did not throw; expected \"" << message << "\"";
}

}  // namespace tamrel::fhe::testing
