#pragma once

#include "slam/optimizer/next_gen_factors.hpp"

#include <memory>

namespace ceres {
class CostFunction;
}

namespace slam::optimization {

// Residuals r = constantTerm + linearMap·δ(x) of a linearised inertial factor, on (position i,
// orientation i, speed and biases i, position j, orientation j, speed and biases j); δ is the
// record's error vector (next_gen_factors.hpp), computed in double precision with its analytic
// derivative. The record is copied into the term and not validated. Each returns a new cost
// function for the problem to own: 15 residuals for the pre-integrated kinds, 26 for the VIO
// factor.
std::unique_ptr<ceres::CostFunction> createPreIntegratedImuFactor(
    const nextGen::NormalizedLinearImuFactor& factor);
std::unique_ptr<ceres::CostFunction> createPreIntegratedImuFactor(
    const nextGen::FullLinearImuFactor& factor);
std::unique_ptr<ceres::CostFunction> createPreIntegratedImuFactor(
    const nextGen::NonLinearRecoveredImuFactor& factor);
std::unique_ptr<ceres::CostFunction> createVioFactor(const nextGen::VioFactor& factor);

}  // namespace slam::optimization
