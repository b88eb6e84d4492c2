#pragma once

#include <Eigen/Core>

#include <cmath>

// GNSS accuracy helpers shared by the session's GNSS input, the odometry and the replay. Inline,
// so that the odometry can use them without linking the session API.

namespace api {

// The horizontal accuracy of a position covariance (east, north, up; square metres), in metres:
// the square root of the Frobenius norm of the east-north block. The vertical row and column are
// not read.
inline double gnssAccuracy(const Eigen::Matrix3d& covariance) {
  return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

// diag(horizontal², horizontal², vertical²) of the accuracies in metres.
inline Eigen::Matrix3d makeDiagonalCovariance(double horizontal, double vertical) {
  return Eigen::Vector3d(horizontal * horizontal, horizontal * horizontal, vertical * vertical)
      .asDiagonal();
}

}  // namespace api
