#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tamrel::fhe::python {

/// The engine counts values and units in `int`: no input may hold more elements than this.
inline constexpr std::int64_t max_element_count = INT_MAX;

/// Refuses an element count above max_element_count with std::length_error (ValueError in Python); the count is
/// taken in 64 bits, so nothing is truncated on the way.
inline std::int64_t checked_element_count(std::int64_t count) {
    if (count < 0 || count > max_element_count) {
        throw std::length_error("The input has too many elements: " + std::to_string(count) + " (at most " +
                                std::to_string(max_element_count) + ").");
    }
    return count;
}

/// a·b for a, b >= 0, refused like checked_element_count when it exceeds max_element_count (never wrapped).
inline std::int64_t checked_product(std::int64_t a, std::int64_t b) {
    if (a != 0 && b > max_element_count / a) {
        throw std::length_error("The input has too many elements: " + std::to_string(a) + " x " + std::to_string(b) +
                                " (at most " + std::to_string(max_element_count) + ").");
    }
    return a * b;
}

/// The length an input of `count` values is zero-padded to for units of `unit` values (unit >= 1): unit when
/// count <= unit, else unit·⌈count / unit⌉. Refused when it exceeds max_element_count.
inline std::int64_t padded_length(std::int64_t count, std::int64_t unit) {
    checked_element_count(count);
    if (unit < 1) throw std::invalid_argument("The unit length must be positive.");
    if (count <= unit) return unit;
    return checked_product((count + unit - 1) / unit, unit);
}

}  // namespace tamrel::fhe::python
