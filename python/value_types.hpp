#pragma once

#include <pybind11/pybind11.h>

namespace bindings {

// Registers, in this order, TrackingStatus, ColorFormat, Vector3d, Vector3f, Quaternion, Pose and
// WgsCoordinates.
void bindValueTypes(pybind11::module_& module);

}  // namespace bindings
