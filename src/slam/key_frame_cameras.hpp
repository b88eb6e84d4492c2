#pragma once

#include <cstdint>

namespace slam {

struct Camera;

// The map's cameras a key frame's features are triangulated with. The camera must outlive the
// record.
struct KeyFrameCameras {
  const Camera& camera;         // the map's camera 0
  float focalLength;            // pixels: the mean focal length of camera 0's tracker camera
  std::int32_t secondCameraId;  // the map's second camera of a stereo pair
};

}  // namespace slam
