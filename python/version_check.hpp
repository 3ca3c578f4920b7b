#pragma once

#include <cstring>
#include <string>

namespace tamrel::fhe::python {

/// True when `running` starts with `built_for` (e.g. "3.11") and the next character is not a digit,
/// so "3.11.7 (main, ...)" and "3.11" pass while "3.110" and "3.1" do not.
inline bool python_version_matches(const char* built_for, const char* running) {
    const std::size_t n = std::strlen(built_for);
    if (std::strncmp(running, built_for, n) != 0) return false;
    const char next = running[n];
    return !(next >= '0' && next <= '9');
}

inline std::string python_version_mismatch_message(const char* built_for, const char* running) {
    return std::string("Python version mismatch: module was compiled for Python ") + built_for +
           ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace tamrel::fhe::python
