#pragma once

#include <Eigen/Core>

namespace odometry {

// Two observations of a track at different poses of the state index that triangulate it, as
// `EkfStateIndex::findTriangulationPair` picks them.
struct TriangulationPair {
  int firstPose = 0;
  int secondPose = 0;
  int camera = -1;              // the first observation's primary camera
  Eigen::Vector2d firstPoint;   // normalized coordinates of the first observation
  Eigen::Vector2d secondPoint;  // and of the second
};

}  // namespace odometry
