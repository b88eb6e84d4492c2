#pragma once

#include <pybind11/pybind11.h>

namespace bindings {

// Registers, in this order, GnssVioOutput, Camera, CameraPose and VioOutput. Needs the value
// types registered first, so that signatures name them by their Python names.
void bindOutputs(pybind11::module_& module);

// Registers Frame; after Bitmap, which its image is.
void bindFrame(pybind11::module_& module);

}  // namespace bindings
