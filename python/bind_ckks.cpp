#include "python/bindings.hpp"

namespace tamrel::fhe::python {

void bind_ckks_api(pybind11::module_& m) { (void)m; }

}  // namespace tamrel::fhe::python
