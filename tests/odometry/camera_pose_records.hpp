#pragma once

// Camera-pose records of synthetic poses for the triangulation and track Jacobian tests, built
// from the pose and the IMU-to-camera transform independently of computeCameraPoses.

#include "odometry/camera_poses.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <random>

namespace odometry::fixtures {

// The camera of an IMU at (position, orientation q: world to IMU) with IMU-to-camera [M t].
inline CameraPoseRecord makeRecord(const Eigen::Vector3d& position,
                                   const Eigen::Vector4d& q,
                                   const Eigen::Matrix3d& M = Eigen::Matrix3d::Identity(),
                                   const Eigen::Vector3d& t = Eigen::Vector3d::Zero()) {
  CameraPoseRecord record;
  Eigen::Matrix3d R;
  std::array<Eigen::Matrix3d, 4> derivatives;
  util::quaternionToRotationMatrixDerivative(q, R, derivatives);
  record.rotation = M * R;
  record.centre = position - record.rotation.transpose() * t;
  for (int m = 0; m < 4; ++m) record.rotationDerivatives[m] = M * derivatives[m];
  record.imuToCameraTranslation = t;
  return record;
}

inline Eigen::Vector4d randomUnitQuaternion(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
  return q.normalized();
}

// A quaternion (w, x, y, z, world to IMU) whose camera (M = identity) looks from `centre` towards
// `target`, turned about the viewing axis by `roll`.
inline Eigen::Vector4d lookingAt(const Eigen::Vector3d& centre,
                                 const Eigen::Vector3d& target,
                                 double roll = 0.0) {
  const Eigen::Vector3d forward = (target - centre).normalized();
  Eigen::Vector3d side = forward.unitOrthogonal();
  const Eigen::Vector3d down = forward.cross(side);
  Eigen::Matrix3d cameraToWorld;
  cameraToWorld << side, down, forward;
  const Eigen::Matrix3d rolled =
      cameraToWorld * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::Matrix3d(rolled.transpose())));
}

// Normalized image coordinates of world point X in the record's camera.
inline Eigen::Vector2d project(const CameraPoseRecord& record, const Eigen::Vector3d& X) {
  const Eigen::Vector3d p = record.rotation * (X - record.centre);
  return p.head<2>() / p.z();
}

inline Eigen::Matrix3d randomRotation(std::mt19937& rng) {
  return util::quaternionFromWxyz(randomUnitQuaternion(rng)).toRotationMatrix();
}

}  // namespace odometry::fixtures
