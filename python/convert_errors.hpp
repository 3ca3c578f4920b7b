#pragma once

// Argument conversion failures. A value that does not convert leaves its overload unmatched, so the next one is
// tried and pybind11 raises TypeError when none matches; running out of memory is no mismatch and is raised as
// MemoryError at once.

#include <pybind11/pybind11.h>

namespace tamrel::fhe::python {

/// Clears the pending Python error of a failed conversion, unless it is a MemoryError, which is raised.
inline void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw pybind11::error_already_set();
    PyErr_Clear();
}

/// Rethrows a caught conversion error that is a MemoryError; any other error only means "does not convert".
inline void rethrow_memory_error(pybind11::error_already_set& error) {
    if (error.matches(PyExc_MemoryError)) throw;
}

}  // namespace tamrel::fhe::python
