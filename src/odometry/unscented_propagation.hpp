#pragma once

#include "odometry/ekf_inertial.hpp"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct OdometryPropagationParameters;

// Sigma-point propagation over the whole state augmented with the six IMU noise entries: 2L points
// (L = state dimension + 6) with equal weights, no centre point. Biases do not decay, no bias walk
// is added and the stationary flag is ignored; it has no transition matrix. Its cost grows with the
// cube of the state dimension. `parameters` must outlive the object; `covariance` gives the state
// dimension.
std::unique_ptr<EKFInertialBase> buildUnscentedPropagation(
    const OdometryPropagationParameters& parameters, const Eigen::MatrixXd& covariance);

}  // namespace odometry
