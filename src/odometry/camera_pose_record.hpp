#pragma once

#include <Eigen/Core>

#include <array>

namespace odometry {

// One camera at one pose of the filter, with what the triangulations and the track Jacobian need.
// R(q) of the pose's orientation maps world to IMU coordinates; [M t] is the frame's
// IMU-to-camera transform. A world point X has camera coordinates `rotation` (X − `centre`).
struct CameraPoseRecord {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();    // c = p − Rcᵀ t, world frame
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();  // Rc = M R(q), world to camera
  // M ∂R/∂q_m for m = w, x, y, z: the derivative of the homogeneous R(q), unnormalised.
  std::array<Eigen::Matrix3d, 4> rotationDerivatives = {Eigen::Matrix3d::Zero(),
                                                        Eigen::Matrix3d::Zero(),
                                                        Eigen::Matrix3d::Zero(),
                                                        Eigen::Matrix3d::Zero()};
  Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();  // t
  // Copied from the state index by EkfStateIndex::fillStereoPoints; false as built here.
  bool hasStereoPoint = false;
  // (X/Z, Y/Z, 1/Z) of the stereo point in this camera's coordinates.
  Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
  // Derivative of `stereoPoint` with respect to (first camera x, y, second camera x, y) of the
  // stereo pair's normalized observations, and its covariance for unit observation noise.
  Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
  Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

}  // namespace odometry
