#pragma once

#include <cstdint>

namespace quillmere {

// A feature that the application tracks itself in both images of a stereo pair.
struct StereoFeature {
  std::int32_t id;  // track id, kept by the application across frames
  float x0;         // pixels in the first (left) image
  float y0;
  float x1;  // pixels in the second (right) image
  float y1;
};

}  // namespace quillmere
