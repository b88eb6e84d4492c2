#pragma once

#include <cstdint>

namespace quillmere {

// A feature that the application tracks itself, in one camera image.
struct MonoFeature {
  std::int32_t id;  // track id, kept by the application across frames
  float x;          // pixels
  float y;
};

}  // namespace quillmere
