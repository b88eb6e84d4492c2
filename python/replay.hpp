#pragma once

#include <pybind11/pybind11.h>

namespace bindings {

// Registers Replay. Needs VioOutput and Frame registered first: its callbacks take them.
void bindReplay(pybind11::module_& module);

}  // namespace bindings
