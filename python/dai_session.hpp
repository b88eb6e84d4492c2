#pragma once

#include <pybind11/pybind11.h>

namespace bindings {

// Registers Session in the submodule `depthai`; after Pipeline, whose startSession makes one,
// and after the output and value types its methods take and return.
void bindDaiSession(pybind11::module_& depthai);

}  // namespace bindings
