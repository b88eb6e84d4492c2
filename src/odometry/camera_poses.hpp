#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

class EKF;
struct PoseCamera;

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

// Centre and world-to-camera rotation of camera `camera` (an index into `frames`) at pose
// `poseIndex` (0 the current pose, k >= 1 the filter's trail slot k − 1). A camera outside
// `frames` throws std::out_of_range.
void trailCameraPose(const EKF& ekf,
                     const std::vector<tracker::Frame*>& frames,
                     int poseIndex,
                     std::size_t camera,
                     Eigen::Vector3d& centre,
                     Eigen::Matrix3d& rotation);

// Clears `records` and appends one record per observation, in order, with the rotation
// derivatives and no stereo point. A camera outside `frames` throws std::out_of_range.
// Back-end thread only (it reads the live filter); keeps no state.
void computeCameraPoses(const EKF& ekf,
                        const std::vector<tracker::Frame*>& frames,
                        const std::vector<PoseCamera>& observations,
                        std::vector<CameraPoseRecord>& records);

// True as soon as one record sees `point` (world) at a negative depth; a depth of exactly 0 counts
// as in front.
bool isPointBehindAnyCamera(const Eigen::Vector3d& point,
                            const std::vector<CameraPoseRecord>& records);

}  // namespace odometry
