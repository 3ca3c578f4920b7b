#include "python/bindings.hpp"

namespace tamrel::fhe::python {

void bind_matrix_scheme(pybind11::module_& m) { (void)m; }

}  // namespace tamrel::fhe::python
