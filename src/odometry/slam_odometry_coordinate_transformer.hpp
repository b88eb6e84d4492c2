#pragma once

#include "odometry/ekf_parameters.hpp"

#include <Eigen/Core>

#include <memory>

namespace odometry {

class EKF;
class EkfStateIndex;
struct Output;

// Keeps the rigid transform between the SLAM map's world frame and the filter's own (drifting)
// odometry world frame, and moves poses, points and the whole inertial state from the odometry
// frame into the map frame for the outputs. Without SLAM results the transform stays the identity
// and outputs equal the filter's estimates.
//
// Matrices are 4×4 and act on column vectors. For a filter pose (p, q), W(p, q) is its
// world-to-IMU transform; the output pose in the map frame is the one whose world-to-IMU
// transform is W(p, q)·slamToOdometry.
//
// Threads: the back end's processing thread only (the SLAM handler applies results there).
class SlamOdometryCoordinateTransformer {
 public:
  virtual ~SlamOdometryCoordinateTransformer() = default;

  // The IMU-to-camera transform of the first tracked frame of the latest frame set; the
  // transformer is ready from the first call on.
  virtual void setImuToCamera(const Eigen::Matrix4d& imuToCamera) = 0;

  // The odometry-frame world-to-camera transform of `ekf`'s trail pose `trailIndex` (-1: the
  // current pose). Calling it before setImuToCamera is a bug and aborts.
  virtual Eigen::Matrix4d odometryCameraPose(const EKF& ekf, int trailIndex) const = 0;

  // A key frame's world-to-camera transform in the odometry frame (from odometryCameraPose) and
  // in the map. The transforms are replaced by the ones this key frame implies when they move its
  // camera centre by more than `slamMinUpdateDistanceMeters`; smaller corrections are ignored.
  virtual void update(const Eigen::Matrix4d& odometryWorldToCamera,
                      const Eigen::Matrix4d& slamWorldToCamera) = 0;

  // A filter pose (position, orientation w, x, y, z) in the map frame.
  virtual void odometryToSlamPose(const Eigen::Vector3d& position,
                                  const Eigen::Vector4d& orientation,
                                  Eigen::Vector3d& slamPosition,
                                  Eigen::Vector4d& slamOrientation) const = 0;

  // `ekf`'s trail pose `trailIndex` in the map frame; needs setImuToCamera (a bug otherwise).
  virtual void odometryToSlamTrailPose(const EKF& ekf,
                                       int trailIndex,
                                       Eigen::Vector3d& slamPosition,
                                       Eigen::Vector4d& slamOrientation) const = 0;

  // An odometry-frame point in the map frame.
  virtual Eigen::Vector3d odometryToSlamPoint(const Eigen::Vector3d& point) const = 0;

  // Maps map coordinates to odometry coordinates, and its inverse. Always replaced together.
  virtual const Eigen::Matrix4d& slamToOdometry() const = 0;
  virtual const Eigen::Matrix4d& odometryToSlam() const = 0;

  // Fills `output` from `ekf` in the map frame: copies the inertial state into the
  // transformer's own filter and moves that filter rigidly onto the mapped pose, so velocity and
  // covariances follow; takes pose, velocity, covariances and biases from it (Output::setFromEkf);
  // and writes one pose-trail entry per trail pose of `stateIndex` (entry j: filter trail pose j
  // at the time of index pose j + 1), from a pooled list. A trail needs setImuToCamera (a bug
  // otherwise). Time, status and flags are the caller's.
  virtual void fillOutput(const EKF& ekf, const EkfStateIndex& stateIndex, Output& output) = 0;

  // The transformer's own filter as the last fillOutput left it (state in the map frame).
  virtual const EKF& filter() const = 0;
};

// Identity transforms, not ready. Holds its own copy of the trail part (one pose); the other parts
// of `parameters` must outlive the transformer.
std::unique_ptr<SlamOdometryCoordinateTransformer> createSlamOdometryCoordinateTransformer(
    const EkfParameters& parameters);

}  // namespace odometry
