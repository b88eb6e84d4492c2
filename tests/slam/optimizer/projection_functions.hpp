#pragma once

#include "slam/optimizer/problem_adapter.hpp"

#include <Eigen/Core>

// Projection functions of the two intrinsics counts the variable-camera residual takes, written
// independently of any camera model of the engine.

namespace slamtest {

// (fx, fy, cx, cy): u = (fx·nx + cx, fy·ny + cy); fails for points more than two focal lengths
// off the axis, standing in for points outside the image.
inline const slam::ProblemAdapter::ProjectionFunction kPinhole = [](const Eigen::Vector2d& n,
                                                                    const double* theta,
                                                                    Eigen::Vector2d& pixel,
                                                                    double* byNormalized,
                                                                    double* byIntrinsics) {
  if (n.cwiseAbs().maxCoeff() > 2.0) return false;
  pixel = Eigen::Vector2d(theta[0] * n.x() + theta[2], theta[1] * n.y() + theta[3]);
  if (byNormalized) {
    Eigen::Map<Eigen::Matrix2d> j(byNormalized);
    j = Eigen::Vector2d(theta[0], theta[1]).asDiagonal();
  }
  if (byIntrinsics) {
    Eigen::Map<Eigen::Matrix<double, 2, 4>> j(byIntrinsics);
    j << n.x(), 0, 1, 0, 0, n.y(), 0, 1;
  }
  return true;
};

// (f, k1, k2): u = f·(1 + k1·ρ² + k2·ρ⁴)·n; fails beyond ρ² = 4, where the model folds over.
inline const slam::ProblemAdapter::ProjectionFunction kRadial = [](const Eigen::Vector2d& n,
                                                                   const double* theta,
                                                                   Eigen::Vector2d& pixel,
                                                                   double* byNormalized,
                                                                   double* byIntrinsics) {
  const double rho2 = n.squaredNorm();
  if (rho2 > 4.0) return false;
  const double distortion = 1.0 + theta[1] * rho2 + theta[2] * rho2 * rho2;
  pixel = theta[0] * distortion * n;
  if (byNormalized) {
    Eigen::Map<Eigen::Matrix2d> j(byNormalized);
    j = theta[0] * (distortion * Eigen::Matrix2d::Identity() +
                    (2.0 * theta[1] + 4.0 * theta[2] * rho2) * n * n.transpose());
  }
  if (byIntrinsics) {
    Eigen::Map<Eigen::Matrix<double, 2, 3>> j(byIntrinsics);
    j << distortion * n, theta[0] * rho2 * n, theta[0] * rho2 * rho2 * n;
  }
  return true;
};

}  // namespace slamtest
