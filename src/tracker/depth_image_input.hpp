#pragma once

#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

// A raw depth image and the camera that saw it. The referenced objects must outlive the record.
struct DepthImageInput {
  const std::shared_ptr<const Camera>& camera;
  const util::Bitmap& image;
  double scale;  // metres per unit of the image
  // The depth camera is the feature camera's own view, pixel for pixel.
  bool aligned;
};

}  // namespace tracker
