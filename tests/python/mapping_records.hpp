#pragma once

#include <pybind11/pybind11.h>

namespace testsupport {

// Registers the builders of mapping records in the test support module: point clouds, meshes and
// a whole mapper output made by hand, delivery of outputs to a Python mapper callback on an output
// processor's thread, and a short mapper run over a hand-filled SLAM map of the simulated room.
// Needs `quillmere` imported first, for the classes the records cross as.
void bindMappingRecords(pybind11::module_& module);

}  // namespace testsupport
