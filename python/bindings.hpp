#pragma once

#include <pybind11/pybind11.h>

namespace tamrel::fhe::python {

/// Registers the CKKS data classes and `Engine`, in their fixed order.
void bind_ckks_api(pybind11::module_& m);
/// Registers the matrix-scheme classes.
void bind_matrix_scheme(pybind11::module_& m);

/// `CudaData`, then the key, text and plain-matrix classes with their properties.
void bind_data_classes(pybind11::module_& m);

}  // namespace tamrel::fhe::python
