#pragma once

#include "odometry/ekf_parameters.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/ekf_workspace.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace odometry {

struct OdometryFilterParameters;

// The filter's state and covariance with their bookkeeping: the layout of the blocks, the clock,
// the times of the trail poses, the time shift's bound and its holding through the updates, and
// the work space every operation on them shares. The measurement updates and the
// trail operations (`EkfKalmanUpdate` and the components built on it, `EkfTrail`) work on it; the
// conventions are those of `EKF`.
//
// Threads: the thread that processes samples only; nothing locks.
class EkfState {
 public:
  // The parts `parameters` refers to must outlive the state. Throws std::runtime_error for a key
  // combination the filter cannot run with.
  explicit EkfState(const EkfParameters& parameters);

  const EkfParameters& parameters() const { return parameters_; }
  const EkfStateLayout& layout() const { return layout_; }
  int index(EkfVariable v) const { return layout_.index(v); }
  int dimension() const { return stateDimension_; }
  int trailLength() const { return camPoseCount_; }
  // Three per hybrid-map point; they end the state.
  int hybridMapEntryCount() const { return hybridMapEntryCount_; }
  double noiseScaleSquared() const { return noiseScaleSquared_; }

  const Eigen::VectorXd& state() const { return x_; }
  const Eigen::MatrixXd& covariance() const { return P_; }
  // For the operations that change them in place; whoever writes the covariance calls
  // `covarianceChanged` afterwards.
  Eigen::VectorXd& x() { return x_; }
  Eigen::MatrixXd& P() { return P_; }
  EkfWorkspace& work() { return work_; }
  // Every write of P calls this, so remembered products of an older covariance are not reused.
  void covarianceChanged() { ++covarianceRevision_; }
  std::uint64_t covarianceRevision() const { return covarianceRevision_; }

  // Newest first, one per stored trail pose.
  std::vector<double>& trailTimeStamps() { return trailTimeStamps_; }
  const std::vector<double>& trailTimeStamps() const { return trailTimeStamps_; }
  // A broken invariant before the first sample.
  double currentTime() const;
  // Seconds since the clock started; 0 before.
  double elapsedTime() const { return elapsedTime_; }
  // Moves the clock to the time t (s) of a sample and returns the step since the previous one;
  // 0 for the first sample, which only starts the clock.
  double advanceClock(double t);
  bool getTime(double& t) const;
  void resetTime(double t);

  Eigen::Vector3d getPosition() const;
  Eigen::Vector3d getVelocity() const;
  Eigen::Vector4d getOrientation() const;
  Eigen::Vector3d getBGA() const;
  Eigen::Vector3d getBAA() const;
  Eigen::Vector3d getBAT() const;
  Eigen::Vector3d getBGAVariance() const;
  Eigen::Vector3d getBAAVariance() const;
  Eigen::Vector3d getBATVariance() const;
  Eigen::Matrix3d getPositionCovariance() const;
  Eigen::Matrix3d getVelocityCovariance() const;
  Eigen::Vector3d getTrailPosition(int i) const;
  Eigen::Vector4d getTrailOrientation(int i) const;
  double getTrailTime(int i) const;
  int getPoseCount() const;
  double getSpeed() const;
  double getHorizontalSpeed() const;
  Eigen::Vector3d getHybridMapPoint(int j) const;
  int getHybridMapPointIndex(int j) const;
  void setHybridMapPoint(int j, const Eigen::Vector3d& point);

  void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const;
  void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance);
  void setState(const Eigen::VectorXd& state);
  void setCovariance(const Eigen::MatrixXd& covariance);
  void translateToPosition(const Eigen::Vector3d& position);
  void normalizeQuaternions(bool currentOnly);
  void symmetrizeCovariance();
  void clearImuBiasCovariance();
  bool isPositiveSemiDefinite() const;
  // `stationary` the IMU's flag, marked on the second line.
  std::string printState(bool stationary) const;

  double getTimeShift() const;
  double getTimeShiftVariance() const;
  void setTimeShift(double shift, double variance);
  // Around an update: what the update may change of the time shift, and putting it back
  // afterwards.
  struct TimeShiftGuard {
    double shift = 0.0;
    double variance = 0.0;
  };
  TimeShiftGuard guardTimeShift() const;
  void restoreTimeShift(const TimeShiftGuard& guard);

 private:
  const EkfParameters parameters_;
  double noiseScaleSquared_;
  EkfStateLayout layout_;
  int camPoseCount_;
  int hybridMapEntryCount_;
  int stateDimension_;
  Eigen::VectorXd x_;
  Eigen::MatrixXd P_;
  EkfWorkspace work_;
  std::uint64_t covarianceRevision_ = 0;

  std::vector<double> trailTimeStamps_;  // newest first
  double elapsedTime_ = 0.0;
  double lastSampleTime_ = -1.0;
  double timeOrigin_ = -1.0;
  bool notStarted_ = true;
  double timeShiftBound_;  // seconds either side of zero
};

// The state's storage and sizes under the names the operations on it use. The components that work
// on the state (the trail, the Kalman update and the updates built on it) derive from it.
class EkfStateAccess {
 protected:
  // `state` must outlive the component.
  explicit EkfStateAccess(EkfState& state);

  int index(EkfVariable v) const { return layout_.index(v); }

  EkfState& state_;
  const OdometryFilterParameters& parameters_;
  const EkfStateLayout& layout_;
  Eigen::VectorXd& x_;
  Eigen::MatrixXd& P_;
  // The work space.
  Eigen::MatrixXd& H_;
  Eigen::MatrixXd& R_;
  Eigen::VectorXd& z_;
  Eigen::VectorXd& residual_;
  Eigen::MatrixXd& gain_;
  Eigen::MatrixXd& scratch_;
  Eigen::MatrixXd& secondScratch_;
  const int camPoseCount_;
  const int hybridMapEntryCount_;
  const int stateDimension_;
  const double noiseScaleSquared_;
};

}  // namespace odometry
