#pragma once

#include "support/simulator_texture.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

// Pillars standing in the room, one of the simulator's parts: boxes from floor to ceiling painted
// on their outside, which hide what lies behind them.

namespace sim {

struct Pillar {
  Eigen::AlignedBox3d box;
  std::array<Face, 6> faces;  // as paintRoom numbers them, seen from outside
};

// Pillar i painted from `textureSeed` + i + 1, so that no two share a texture with the room. A box
// that does not stand from the room's floor to its ceiling throws std::runtime_error.
std::vector<Pillar> paintPillars(const Eigen::AlignedBox3d& room,
                                 const std::vector<Eigen::AlignedBox3d>& boxes,
                                 std::uint64_t textureSeed,
                                 double plainFraction);

// Draws over `pixels` the pillars a camera at `centre` with the rotation `worldFromCamera` sees in
// front of the room's surface, along the rays given per pixel as unit directions (x, y, z) in the
// camera frame with the angle a pixel spans (0 for pixels the lens refuses).
void drawPillars(const std::vector<Pillar>& pillars,
                 const Eigen::AlignedBox3d& room,
                 const float* rayX,
                 const float* rayY,
                 const float* rayZ,
                 const float* rayAngle,
                 const Eigen::Matrix3d& worldFromCamera,
                 const Eigen::Vector3d& centre,
                 cv::Mat& pixels);

// Distance from `origin` along a unit `direction` to the first pillar it meets from outside;
// infinity when it meets none.
double distanceToPillars(const std::vector<Eigen::AlignedBox3d>& pillars,
                         const Eigen::Vector3d& origin,
                         const Eigen::Vector3d& direction);

// Distance from a point to the nearest true surface: the room's walls, floor and ceiling and the
// pillars' sides, whether the point lies in the open or inside a wall or pillar.
double distanceToSurfaces(const Eigen::AlignedBox3d& room,
                          const std::vector<Eigen::AlignedBox3d>& pillars,
                          const Eigen::Vector3d& point);

}  // namespace sim
