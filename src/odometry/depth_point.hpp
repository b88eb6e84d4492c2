#pragma once

#include <Eigen/Core>

#include <cstddef>

namespace odometry {

// A track's stereo point at one pose of the state index, as `EkfStateIndex::findDepthPoint` finds
// it.
struct DepthPoint {
  std::size_t pose = 0;  // the index pose whose observation holds the point
  int camera = -1;       // that observation's primary camera, in whose frame `point` is
  Eigen::Vector3d point;
};

}  // namespace odometry
