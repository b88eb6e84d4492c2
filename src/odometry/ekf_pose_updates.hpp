#pragma once

#include "odometry/ekf_state.hpp"

#include <Eigen/Core>

#include <vector>

namespace odometry {

class EkfKalmanUpdate;
struct HeldPose;
struct PoseMeasurement;
struct RelativePoseMeasurement;

// The residual (τ, φ) of `measurement` at a reference pose (rp, rq) and a current pose (p, q): the
// small motion that takes the measured relative pose to the one these poses make, zero when they
// agree. The measured quaternion enters normalised, with the sign nearer to the poses'. When
// `jacobian` is given it receives the derivative by rp, rq, p, q (positions and quaternion
// entries, in that order).
Eigen::Matrix<double, 6, 1> relativePoseResidual(const RelativePoseMeasurement& measurement,
                                                 const Eigen::Vector3d& referencePosition,
                                                 const Eigen::Vector4d& referenceOrientation,
                                                 const Eigen::Vector3d& position,
                                                 const Eigen::Vector4d& orientation,
                                                 Eigen::Matrix<double, 6, 14>* jacobian);

// What measures poses of the filter, and what places the whole state by one: the position,
// altitude, orientation, pose-list and relative pose updates and the rigid move of `setPose`,
// with the contracts of the same operations of `EKF`.
//
// Threads: the thread that processes samples only; nothing locks.
class EkfPoseUpdates : private EkfStateAccess {
 public:
  // `state` and `kalman` must outlive the updates.
  EkfPoseUpdates(EkfState& state, EkfKalmanUpdate& kalman);

  void positionUpdate(const Eigen::Vector3d& position, int trailIndex, double variance);
  void positionCovarianceUpdate(const Eigen::Vector3d& position,
                                const Eigen::Matrix3d& covariance,
                                int trailIndex);
  void zeroAltitudeUpdate(double variance);
  void orientationUpdate(const Eigen::Vector4d& orientation, double variance);
  void poseUpdates(const std::vector<PoseMeasurement>& poses,
                   bool includeOrientation,
                   double variance);
  void relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                           bool includeOrientation,
                           double variance);
  void relativePoseUpdate(const RelativePoseMeasurement& measurement, int referenceTrailIndex);
  void relativePoseUpdate(const RelativePoseMeasurement& measurement, const HeldPose& reference);
  void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex);

 private:
  // The measured quaternion, or its negative when that is nearer to the state's quaternion at
  // `stateIndex` (ties take the negative).
  Eigen::Vector4d signedQuaternion(const Eigen::Vector4d& measured, int stateIndex) const;
  // For a list update of m rows: H (m x state dimension) and z zeroed and R = `variance` I (plain)
  // in the work space.
  void preparePoseListWork(Eigen::Index m, double variance);
  // The Kalman step of a relative pose residual h with noise `noise` (plain), H's current-pose
  // columns from the last seven of `jacobian`; H must already hold any other columns (zero
  // elsewhere). Renormalises every orientation and symmetrises.
  void applyRelativePose(const Eigen::Matrix<double, 6, 1>& residual,
                         const Eigen::Matrix<double, 6, 14>& jacobian,
                         Eigen::Index columns,
                         const Eigen::Matrix<double, 6, 6>& noise);

  EkfKalmanUpdate& kalman_;
};

}  // namespace odometry
