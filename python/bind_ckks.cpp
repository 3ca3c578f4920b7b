#include "python/bindings.hpp"

namespace tamrel::fhe::python {

void bind_ckks_api(pybind11::module_& m) { bind_data_classes(m); }

}  // namespace tamrel::fhe::python
