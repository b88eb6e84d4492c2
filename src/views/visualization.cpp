/*
 * Recovers the OpenCV matrix behind an abstract bitmap through a checked downcast and returns it
 * by reference, not as a copy.
 */
#include "views/visualization.hpp"

#include "util/bitmap.hpp"

#include <stdexcept>

namespace api {

cv::Mat& renderTargetMatrix(quillmere::Bitmap& target) {
  auto* bitmap = dynamic_cast<util::Bitmap*>(&target);
  if (bitmap == nullptr) {
    throw std::invalid_argument(
        "a visualization draws only into a bitmap of the engine (createDefaultRenderTarget)");
  }
  return bitmap->asMat();
}

}  // namespace api
