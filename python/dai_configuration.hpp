#pragma once

#include <pybind11/pybind11.h>

namespace bindings {

// Registers the OAK plug-in's Configuration in the submodule `depthai`. Needs Vector3d registered
// first, which imuToGnss holds.
void bindDaiConfiguration(pybind11::module_& depthai);

}  // namespace bindings
