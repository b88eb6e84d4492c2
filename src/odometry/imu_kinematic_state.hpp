#pragma once

#include <Eigen/Core>

namespace odometry {

// One instant of motion. Orientation (w, x, y, z) in the convention of Output: R(q) maps world
// coordinates into IMU coordinates.
struct ImuKinematicState {
  double time = 0;                                     // seconds, IMU clock
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world frame
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();         // world frame
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // world frame
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();     // world frame, gravity removed
};

}  // namespace odometry
