#pragma once

#include "odometry/ekf_parameters.hpp"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct EkfStateLayout;

// One step of the propagation: the raw IMU-frame readings of a sample and the time since the
// previous one.
struct ImuStep {
  Eigen::Vector3d gyro;  // rad/s
  Eigen::Vector3d acc;   // m/s²
  double dt;             // s, > 0
  bool stationary;       // the IMU rests (see `imuStationaryBiasOnlyPropagation`)
};

// Moves the filter's state and covariance forward with one IMU sample. Owned by the filter and
// called on its thread.
class EKFInertialBase {
 public:
  virtual ~EKFInertialBase() = default;

  // `state` and `covariance` are the filter's own, changed in place.
  virtual void propagate(const ImuStep& step,
                         Eigen::VectorXd& state,
                         Eigen::MatrixXd& covariance,
                         const EkfStateLayout& layout) = 0;

  // Transition matrix of the last `propagate`, state dimension square; empty when the scheme has
  // none.
  virtual Eigen::MatrixXd transitionMatrix() const = 0;
};

// Ω(ω) acting on a quaternion (w, x, y, z): rows (0, -ωx, -ωy, -ωz), (ωx, 0, -ωz, ωy),
// (ωy, ωz, 0, -ωx), (ωz, -ωy, ωx, 0).
Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d& omega);

// exp(-(dt/2) Ω(ω)): turns the world-to-IMU orientation by the IMU rate ω (rad/s) over dt (s).
// Closed form, equal to the matrix exponential to double precision.
Eigen::Matrix4d orientationStep(const Eigen::Vector3d& omega, double dt);

// The linearised propagation for `inertialSize` (the layout's `CAM`: 16, 17, 19 or 20) inertial
// entries; other sizes are fatal. The parts `parameters` refers to must outlive the object;
// `covariance` gives the state dimension.
std::unique_ptr<EKFInertialBase> buildEkfInertial(const EkfParameters& parameters,
                                                  const Eigen::MatrixXd& covariance,
                                                  int inertialSize);

}  // namespace odometry
