#pragma once

#include <Eigen/Core>

#include <vector>

// Accuracy of an estimated trajectory against ground truth, for end-to-end tests. Visual-inertial
// odometry cannot observe its heading about gravity nor its starting point, so the estimate is
// first moved by the rotation about world z and the translation that fit it best.

namespace support {

// estimate ↦ rotation(yaw about z) · estimate + translation.
struct YawTranslation {
  double yaw = 0.0;  // radians
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  Eigen::Vector3d apply(const Eigen::Vector3d& point) const;
};

// The least-squares yaw and translation taking `estimate` onto `truth` (index-aligned positions,
// metres). Throws std::invalid_argument when the lists differ in length or are empty.
YawTranslation alignYawAndTranslation(const std::vector<Eigen::Vector3d>& estimate,
                                      const std::vector<Eigen::Vector3d>& truth);

// Root-mean-square position error (metres) after alignYawAndTranslation.
double absoluteTrajectoryError(const std::vector<Eigen::Vector3d>& estimate,
                               const std::vector<Eigen::Vector3d>& truth);

}  // namespace support
