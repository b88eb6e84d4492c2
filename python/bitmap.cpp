/*
 * Copies the pixels of a bitmap into a new NumPy array and registers the Bitmap class, whose
 * toArray method is that copy. The colour format decides the channel count and element type, which
 * give the array's shape and the bytes in a row. The source's stride then decides between one
 * block copy and a copy row by row.
 */
#include "python/bitmap.hpp"

#include "util/bitmap.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace bindings {

namespace {

struct ElementLayout {
  py::ssize_t channels = 0;
  py::dtype dtype;
};

ElementLayout elementLayoutOf(quillmere::ColorFormat format) {
  switch (format) {
    case quillmere::ColorFormat::GRAY:
      return {1, py::dtype::of<std::uint8_t>()};
    case quillmere::ColorFormat::RGB:
      return {3, py::dtype::of<std::uint8_t>()};
    case quillmere::ColorFormat::RGBA:
      return {4, py::dtype::of<std::uint8_t>()};
    case quillmere::ColorFormat::GRAY16:
      return {1, py::dtype::of<std::uint16_t>()};
    default: {
      char message[256];
      std::snprintf(
          message, sizeof(message), "Unsupported color format: %d", static_cast<int>(format));
      throw std::runtime_error(std::string("Quillmere SDK:  error: ") + message);
    }
  }
}

}  // namespace

py::array bitmapToArray(const quillmere::Bitmap& bitmap) {
  const ElementLayout layout = elementLayoutOf(bitmap.getColorFormat());
  // A channel axis is added last only for several channels: 480 rows of 640 pixels give (480, 640)
  // for GRAY and (480, 640, 3) for RGB.
  const auto shapeOf = [&layout](py::ssize_t height, py::ssize_t width) {
    std::vector<py::ssize_t> shape{height, width};
    if (layout.channels > 1) shape.push_back(layout.channels);
    return shape;
  };

  // The engine's own bitmaps can be empty, and their data accessor aborts then.
  const auto* engineBitmap = dynamic_cast<const util::Bitmap*>(&bitmap);
  const int width = bitmap.getWidth();
  const int height = bitmap.getHeight();
  if (width <= 0 || height <= 0 || (engineBitmap && engineBitmap->isEmpty())) {
    // Both sizes become zero even if only one was, so a 640 by 0 RGB bitmap gives the shape (0, 0,
    // 3).
    return py::array(layout.dtype, shapeOf(0, 0));
  }

  py::array array(layout.dtype, shapeOf(height, width));
  const std::size_t rowBytes =
      static_cast<std::size_t>(width) * layout.channels * layout.dtype.itemsize();
  // Other implementations are read as rows packed without padding.
  const std::size_t sourceStride = engineBitmap ? engineBitmap->asMat().step[0] : rowBytes;
  const std::uint8_t* source = bitmap.getData();
  auto* target = static_cast<std::uint8_t*>(array.mutable_data());
  // Equal strides mean no padding. Otherwise, an RGB row of 638 pixels holds 1914 bytes, and with
  // a stride of 1920 the loop skips the last 6.
  if (sourceStride == rowBytes) {
    std::memcpy(target, source, rowBytes * height);
  } else {
    for (int row = 0; row < height; ++row) {
      std::memcpy(target + row * rowBytes, source + row * sourceStride, rowBytes);
    }
  }
  return array;
}

void bindBitmap(py::module_& module) {
  using quillmere::Bitmap;
  // The std::shared_ptr holder lets Python share ownership with C++ code. No constructor is bound,
  // so Python can only receive bitmaps, not make them.
  py::class_<Bitmap, std::shared_ptr<Bitmap>>(
      module, "Bitmap", "Represents a grayscale or RGB bitmap")
      .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
      .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
      .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
      .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");
}

}  // namespace bindings
