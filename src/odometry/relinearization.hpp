#pragma once

#include <Eigen/Core>

#include <functional>

namespace odometry {

// Rewrites `H` and `predicted` at the filter's present state, for `EKF::iteratedVisualUpdate`;
// false when the measurement cannot be formed there.
using Relinearization = std::function<bool(Eigen::MatrixXd& H, Eigen::VectorXd& predicted)>;

}  // namespace odometry
