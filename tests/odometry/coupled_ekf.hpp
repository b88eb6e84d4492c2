#pragma once

// Filters whose covariance couples every block, for the tests of the filter's updates.

#include "odometry/ekf.hpp"

#include "filter_parts.hpp"
#include <Eigen/Core>

#include <cstdlib>
#include <memory>

namespace odometry::fixtures {

// A random symmetric positive definite covariance on a small trail, so updates couple blocks.
inline Eigen::MatrixXd randomCovariance(int dim, unsigned seed, double scale) {
  std::srand(seed);
  const Eigen::MatrixXd root = Eigen::MatrixXd::Random(dim, dim);
  return scale * (root * root.transpose() / dim + 0.1 * Eigen::MatrixXd::Identity(dim, dim));
}

inline std::unique_ptr<EKF> coupledFilter(const EkfParameters& parameters, unsigned seed) {
  auto ekf = createEKF(parameters);
  const int dim = ekf->getStateDimension();
  const double scale = parameters.propagation.noiseScale * parameters.propagation.noiseScale;
  ekf->setCovariance(randomCovariance(dim, seed, 1e-2 * scale));
  Eigen::VectorXd x = ekf->state();
  x.head<3>() << 0.5, -1.0, 2.0;
  x.segment<3>(3) << 0.2, 0.1, 0.0;
  ekf->setState(x);
  return ekf;
}

inline FilterParts smallTrail() {
  FilterParts parameters;
  parameters.trail.cameraTrailLength = 4;
  return parameters;
}

}  // namespace odometry::fixtures
