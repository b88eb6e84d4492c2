#pragma once

#include <Eigen/Core>

#include <functional>

namespace odometry {

// How `EKF::iteratedVisualUpdate` forms its measurement again: `count` times, each by `formAt`,
// which rewrites `H` and `predicted` at the filter's present state and returns false when the
// measurement cannot be formed there.
struct Relinearization {
  int count = 0;
  std::function<bool(Eigen::MatrixXd& H, Eigen::VectorXd& predicted)> formAt;
};

}  // namespace odometry
