#pragma once

#include <Eigen/Core>

namespace odometry {

// One measured pose for `EKF::poseUpdates` and `EKF::relativePoseUpdates`.
struct PoseMeasurement {
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;  // w, x, y, z
  int trailIndex;               // -1 the current pose, i >= 0 trail pose i
};

}  // namespace odometry
