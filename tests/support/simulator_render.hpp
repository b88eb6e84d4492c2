#pragma once

#include "support/simulator.hpp"
#include "support/simulator_pillars.hpp"
#include "support/simulator_texture.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <vector>

namespace tracker {
class Camera;
}

// Rendering the synthetic world through a camera model, one of the simulator's parts.

namespace sim {

// A tag's code as the renderer reads it, and where the tag is.
struct TagCode {
  int cells = 0;              // the code is cells x cells, white border included
  double cellSize = 0.0;      // metres
  std::vector<float> values;  // grey, row-major, rows down the tag's y
  Eigen::Matrix3d tagFromWorldRotation;
  Eigen::Vector3d tagFromWorldTranslation;
};

// The code of `settings.tags[index]`; a tag without family, with an id the family lacks or a size
// that is not positive throws std::runtime_error naming the field.
TagCode makeTagCode(const TagPlacement& tag, std::size_t index);

// A camera's cached rays, one array per component, padded to whole blocks of pixels: unit
// directions in the camera frame and the angle a pixel spans (radians). An angle of 0 marks a
// pixel the model refuses, and the padding.
struct RayCache {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> z;
  std::vector<float> angle;
};

RayCache cacheRays(const tracker::Camera& camera, int width, int height);

// What the cameras see: the room's painted inside, the pillars and the tags in front of it.
struct Scene {
  Eigen::AlignedBox3d room;
  std::array<Face, 6> faces;
  std::vector<Pillar> pillars;
  std::vector<TagCode> tags;
};

// Writes into `image` (GRAY, UINT8, of the size `rays` were cached for) the scene as a camera at
// `centre` with the rotation `worldFromCamera` sees it along `rays`. Pixels the model refuses are 0.
void renderScene(const Scene& scene,
                 const RayCache& rays,
                 const Eigen::Matrix3d& worldFromCamera,
                 const Eigen::Vector3d& centre,
                 util::Bitmap& image);

}  // namespace sim
