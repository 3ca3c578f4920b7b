#pragma once

// A real constant parameter that, unlike pybind11's own double, leaves a Python int to the overloads that take
// an int: `add(ct, 3)` and `multiply(ct, 3)` reach the int overloads registered after the float ones, while
// `multiply(ct, 3.0)` multiplies by a real number.

#include <pybind11/pybind11.h>

namespace tamrel::fhe::python {

/// First overload pass: a Python float (numpy's float64 included). Conversion pass: any number that converts to
/// float, never a str, bytes or bytearray.
struct RealConstant {
    double value = 0.0;
};

}  // namespace tamrel::fhe::python

namespace pybind11::detail {

template <>
struct type_caster<tamrel::fhe::python::RealConstant> {
    PYBIND11_TYPE_CASTER(tamrel::fhe::python::RealConstant, const_name("typing.SupportsFloat"));

    bool load(handle source, bool convert) {
        if (!source) return false;
        PyObject* object = source.ptr();
        if (PyFloat_Check(object)) {
            value.value = PyFloat_AsDouble(object);
            return true;
        }
        if (!convert || PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) return false;
        const double converted = PyFloat_AsDouble(object);
        if (converted == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value.value = converted;
        return true;
    }
};

}  // namespace pybind11::detail
