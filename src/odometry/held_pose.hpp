#pragma once

#include <Eigen/Core>

namespace odometry {

// A pose as the filter held it before it left the state, for `EKF::relativePoseUpdate` against a
// reference that is no longer in the trail.
struct HeldPose {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);  // w, x, y, z
  // Plain covariance over the position, then the quaternion entries.
  Eigen::Matrix<double, 7, 7> covariance = Eigen::Matrix<double, 7, 7>::Zero();
};

}  // namespace odometry
