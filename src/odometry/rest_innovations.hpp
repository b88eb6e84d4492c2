#pragma once

#include <Eigen/Core>

#include <array>

namespace odometry {

// The newest zero-velocity updates of one rest, for `EKF::consistentZeroVelocityUpdate`: the
// velocity each took away and the covariance of that innovation (scaled by the noise scale, as the
// filter's). The owner clears it when the rest ends, or has `EKF::endSuspectedRest` clear it,
// which gives back the uncertainty of the velocity they took.
struct RestInnovations {
  static constexpr int kCapacity = 5;
  Eigen::Matrix<double, 3, kCapacity> velocities;
  std::array<Eigen::Matrix3d, kCapacity> covariances;
  std::array<double, kCapacity> intervals;  // s since the update before each
  int count = 0;
  int next = 0;  // slot of the next one
  // The rate at which the velocity drifts at rest, m/s²: the accelerometer's error along gravity,
  // which the rest's mean specific force shows and tilt cannot take up. It is the same in every
  // interval, so it adds to the covariance of a sum as one term over the whole time.
  double driftRate = 0.0;
  double sinceApplied = 0.0;  // s since the newest applied update, or since the rest began

  void clear() {
    count = next = 0;
    sinceApplied = 0.0;
  }
};

}  // namespace odometry
