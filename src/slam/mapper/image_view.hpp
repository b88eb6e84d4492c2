#pragma once

#include "util/bitmap.hpp"

#include <opencv2/core/mat.hpp>

namespace slam {

// A matrix header over the pixels of a public bitmap, without copying: the engine's bitmaps keep
// their row stride, other implementations are read as packed rows. The bitmap must have pixels
// (width and height at least 1) and outlive the header; nothing writes through it.
inline cv::Mat imageView(const quillmere::Bitmap& bitmap) {
  // asOpenCV only makes a header over the pixels, so the const_cast changes nothing.
  return const_cast<quillmere::Bitmap&>(bitmap).asOpenCV(false);
}

// Whether `bitmap` is set and has pixels.
inline bool hasPixels(const quillmere::Bitmap* bitmap) {
  return bitmap != nullptr && bitmap->getWidth() > 0 && bitmap->getHeight() > 0;
}

}  // namespace slam
