#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace quillmere {
class Bitmap;
}

namespace bindings {

// The pixels of `bitmap` as a new C-contiguous array: (height, width) of uint8 for GRAY or of
// uint16 for GRAY16, (height, width, 3) or (height, width, 4) of uint8 for RGB or RGBA. The
// engine's bitmaps may pad their rows; the copy drops the padding. A bitmap without pixels gives
// an array without elements of the format's dtype and channel count. Any other colour format
// throws std::runtime_error.
pybind11::array bitmapToArray(const quillmere::Bitmap& bitmap);

// Registers Bitmap.
void bindBitmap(pybind11::module_& module);

}  // namespace bindings
