#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <functional>
#include <random>
#include <vector>

namespace ceres {
class CostFunction;
}

// Checks of Ceres cost functions: their analytic Jacobians against central differences, taken on
// the quaternion manifold for orientation blocks (the terms rotate by the unit-quaternion vector
// form but differentiate the quadratic form, so only tangent directions can be compared).

namespace slamtest {

using Blocks = std::vector<std::vector<double>>;

std::vector<const double*> pointers(const Blocks& blocks);

// Residuals of `cost` at `blocks`; fails the test when the evaluation does.
Eigen::VectorXd residualsOf(const ceres::CostFunction& cost, const Blocks& blocks);

// Row-major Jacobian blocks as dense matrices, with all blocks requested at once.
std::vector<Eigen::MatrixXd> jacobiansOf(const ceres::CostFunction& cost,
                                         const Blocks& blocks,
                                         Eigen::VectorXd* residuals = nullptr);

// testsupport::expectJacobianNear row by row, each row with the absolute floor `tolerance` times
// its largest analytic entry: central differences cannot resolve entries far below the scale of
// their residual (rounding noise of a single-precision term, tangent-space zeros that come out as
// 1e-15), while every entry that matters at that scale is still held to `tolerance`.
void expectJacobianNearByRow(const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f,
                             const Eigen::VectorXd& x,
                             double step,
                             const Eigen::MatrixXd& analytic,
                             double tolerance);

// Compares each Jacobian block with central differences of step `step` in the block's tangent
// space (blocks flagged in `orientations` move along the quaternion manifold), to the relative
// tolerance of expectJacobianNearByRow. Also checks that the residuals do not depend on which
// Jacobians are asked for, and that asking for one block alone gives the same block.
// `blockSteps`, when given, replaces `step` block by block.
void expectJacobiansNear(const ceres::CostFunction& cost,
                         const Blocks& blocks,
                         const std::vector<bool>& orientations,
                         double step,
                         double tolerance,
                         const std::vector<double>& blockSteps = {});

// A random unit quaternion in storage order (x, y, z, w).
std::vector<double> randomOrientation(std::mt19937& engine);

// `size` values uniform in [−scale, scale].
std::vector<double> randomVector(std::mt19937& engine, int size, double scale);

// Storage-order coefficients of an Eigen quaternion.
std::vector<double> coefficients(const Eigen::Quaterniond& q);

}  // namespace slamtest
