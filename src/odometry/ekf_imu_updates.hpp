#pragma once

#include "odometry/ekf_state.hpp"

#include <Eigen/Core>

#include <memory>

namespace odometry {

class EKFInertialBase;
class EkfKalmanUpdate;
struct RestInnovations;

// What the IMU tells the filter: the propagation with every sample, the levelling at rest, the
// stationary periods with their release update, and the velocity, zero-velocity, gyroscope-bias
// and pseudo-velocity updates, with the contracts of the same operations of `EKF`.
//
// Threads: the thread that processes samples only; nothing locks.
class EkfImuUpdates : private EkfStateAccess {
 public:
  // `state` and `kalman` must outlive the updates.
  EkfImuUpdates(EkfState& state, EkfKalmanUpdate& kalman);
  ~EkfImuUpdates();

  void predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t);
  void initializeOrientation(const Eigen::Vector3d& acc, double variance, double headingVariance);
  void setImuStationary(bool stationary) { imuStationary_ = stationary; }
  bool isImuStationary() const { return imuStationary_; }
  Eigen::MatrixXd getTransitionMatrix() const;

  void velocityUpdate(const Eigen::Vector3d& velocity, double variance);
  void zeroVelocityUpdate(double variance, double vibrationVariance);
  bool consistentZeroVelocityUpdate(double variance,
                                    double vibrationVariance,
                                    RestInnovations& rest);
  void endSuspectedRest(RestInnovations& rest);
  void decayingZeroVelocityUpdate(double vibrationVariance);
  void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance);
  void pseudoVelocityUpdate(double targetSpeed, double variance);

 private:
  void stationaryReleaseUpdate();
  // Adds `variance` (plain) to each velocity entry's variance alone; nothing when not positive.
  void addVibrationVariance(double variance);

  EkfKalmanUpdate& kalman_;

  std::unique_ptr<EKFInertialBase> propagation_;
  Eigen::Vector3d stationaryAccIntegral_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d stationaryGyroIntegral_ = Eigen::Vector3d::Zero();
  double stationaryDuration_ = 0.0;
  double lastDecayingZeroVelocityTime_ = -1.0;
  bool imuStationary_ = false;
  bool wasImuStationary_ = false;
  bool zeroVelocityUpdateApplied_ = false;
};

}  // namespace odometry
