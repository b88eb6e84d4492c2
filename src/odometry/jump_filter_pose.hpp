#pragma once

#include <Eigen/Core>

namespace odometry {

// A reported pose in the output world frame: position (m), orientation (w, x, y, z, the output's
// convention), velocity (m/s) and angular velocity (rad/s).
struct JumpFilterPose {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
};

}  // namespace odometry
