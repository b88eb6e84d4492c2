#pragma once

#include <pybind11/pybind11.h>

namespace bindings {

// Registers Hooks, then Pipeline, in the submodule `depthai`; after Configuration, which the
// constructors take.
void bindDaiPipeline(pybind11::module_& depthai);

}  // namespace bindings
