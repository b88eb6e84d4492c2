/*
 * Evaluates a Ceres cost function in several ways and holds the results against each other and
 * against numeric derivatives. Parameter blocks travel as nested vectors and become raw pointers
 * just before each evaluation. The main check takes all analytic Jacobians at once, repeats the
 * request block by block, reduces quaternion columns to tangent directions, and then differences
 * the residuals row by row. The remaining helpers produce input blocks for the tests.
 */
#include "slam/optimizer/cost_function_check.hpp"

#include "support/numeric_jacobian.hpp"
#include <ceres/cost_function.h>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include <string>

namespace slamtest {

namespace {
using RowMajorMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
}  // namespace

// The result borrows the storage of `blocks`, which must outlive it and not be resized meanwhile.
// Callers pass the temporary straight into Evaluate, where it lives until the call returns.
std::vector<const double*> pointers(const Blocks& blocks) {
  std::vector<const double*> result;
  for (const std::vector<double>& block : blocks) result.push_back(block.data());
  return result;
}

Eigen::VectorXd residualsOf(const ceres::CostFunction& cost, const Blocks& blocks) {
  Eigen::VectorXd r(cost.num_residuals());
  // The null Jacobian argument asks Ceres for residuals only. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  EXPECT_TRUE(cost.Evaluate(pointers(blocks).data(), r.data(), nullptr));
  return r;
}

std::vector<Eigen::MatrixXd> jacobiansOf(const ceres::CostFunction& cost,
                                         const Blocks& blocks,
                                         Eigen::VectorXd* residuals) {
  const int rows = cost.num_residuals();
  std::vector<std::vector<double>> storage;
  std::vector<double*> outputs;
  // One buffer per block, rows × size doubles: 15 residuals and a quaternion block take 60.
  for (const int size : cost.parameter_block_sizes()) storage.emplace_back(rows * size);
  for (std::vector<double>& s : storage) outputs.push_back(s.data());
  Eigen::VectorXd r(rows);
  EXPECT_TRUE(cost.Evaluate(pointers(blocks).data(), r.data(), outputs.data()));
  if (residuals) *residuals = r;
  std::vector<Eigen::MatrixXd> result;
  for (size_t k = 0; k < storage.size(); ++k) {
    const int cols = cost.parameter_block_sizes()[k];
    // Ceres writes Jacobians row by row, so the map must be row-major. Pushing it copies the
    // values into a matrix that outlives `storage`.
    result.push_back(RowMajorMap(storage[k].data(), rows, cols));
  }
  return result;
}

void expectJacobianNearByRow(const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f,
                             const Eigen::VectorXd& x,
                             double step,
                             const Eigen::MatrixXd& analytic,
                             double tolerance) {
  for (Eigen::Index i = 0; i < analytic.rows(); ++i) {
    SCOPED_TRACE("residual " + std::to_string(i));
    // The explicit return type copies the segment; a deduced one would refer to the vector
    // returned by f, already destroyed. Every row evaluates the full function again.
    const auto row = [&](const Eigen::VectorXd& y) -> Eigen::VectorXd {
      return f(y).segment(i, 1);
    };
    // With a tolerance of 1e-6 and a largest entry of 200 in the row, the absolute floor is 2e-4.
    testsupport::expectJacobianNear(row,
                                    x,
                                    step,
                                    analytic.row(i),
                                    tolerance,
                                    tolerance * analytic.row(i).cwiseAbs().maxCoeff());
  }
}

void expectJacobiansNear(const ceres::CostFunction& cost,
                         const Blocks& blocks,
                         const std::vector<bool>& orientations,
                         double step,
                         double tolerance,
                         const std::vector<double>& blockSteps) {
  // The loop indexes both lists by block, so a length mismatch ends the check here. A non-empty
  // `blockSteps` likewise needs one entry per block.
  ASSERT_EQ(blocks.size(), cost.parameter_block_sizes().size());
  ASSERT_EQ(orientations.size(), blocks.size());
  Eigen::VectorXd withJacobians;
  const std::vector<Eigen::MatrixXd> analytic = jacobiansOf(cost, blocks, &withJacobians);
  EXPECT_EQ(withJacobians, residualsOf(cost, blocks)) << "residuals change with the Jacobians";

  // This manifold takes quaternions as x, y, z, w, the order that coefficients() and
  // randomOrientation() produce.
  const ceres::EigenQuaternionManifold manifold;
  for (size_t k = 0; k < blocks.size(); ++k) {
    SCOPED_TRACE("parameter block " + std::to_string(k));
    const int size = cost.parameter_block_sizes()[k];
    ASSERT_EQ(static_cast<int>(blocks[k].size()), size);

    // Block k alone.
    std::vector<double> alone(cost.num_residuals() * size);
    // A null entry tells Ceres to skip that block's Jacobian, so only block k is written.
    std::vector<double*> outputs(blocks.size(), nullptr);
    outputs[k] = alone.data();
    Eigen::VectorXd r(cost.num_residuals());
    EXPECT_TRUE(cost.Evaluate(pointers(blocks).data(), r.data(), outputs.data()));
    const RowMajorMap aloneMatrix(alone.data(), cost.num_residuals(), size);
    EXPECT_EQ(aloneMatrix, analytic[k]) << "the block differs when asked for alone";

    Eigen::MatrixXd local = analytic[k];
    int tangentSize = size;
    if (orientations[k]) {
      Eigen::Matrix<double, 4, 3, Eigen::RowMajor> plus;
      manifold.PlusJacobian(blocks[k].data(), plus.data());
      // Chain rule: the rows × 4 derivative by the stored coefficients times the 4 × 3 derivative
      // of Plus at zero gives rows × 3, one column per tangent direction.
      local = analytic[k] * plus;
      tangentSize = 3;
    }
    // Each call starts from a fresh copy of the blocks, so steps do not add up and the other
    // blocks stay fixed. The argument is an offset, which is why differences are taken around
    // zero.
    const auto f = [&](const Eigen::VectorXd& delta) {
      Blocks moved = blocks;
      if (orientations[k]) {
        manifold.Plus(blocks[k].data(), delta.data(), moved[k].data());
      } else {
        for (int i = 0; i < size; ++i) moved[k][i] += delta(i);
      }
      return residualsOf(cost, moved);
    };
    expectJacobianNearByRow(f,
                            Eigen::VectorXd::Zero(tangentSize),
                            blockSteps.empty() ? step : blockSteps[k],
                            local,
                            tolerance);
  }
}

std::vector<double> randomOrientation(std::mt19937& engine) {
  std::normal_distribution<double> normal;
  // Four independent normal draws have no preferred direction, so normalizing them gives uniformly
  // distributed rotations.
  Eigen::Vector4d q(normal(engine), normal(engine), normal(engine), normal(engine));
  q.normalize();
  return {q(0), q(1), q(2), q(3)};
}

std::vector<double> randomVector(std::mt19937& engine, int size, double scale) {
  std::uniform_real_distribution<double> uniform(-scale, scale);
  std::vector<double> v(size);
  for (double& x : v) x = uniform(engine);
  return v;
}

std::vector<double> coefficients(const Eigen::Quaterniond& q) {
  // Eigen's four-scalar constructor takes w first although it stores w last, so the order is
  // spelled out.
  return {q.x(), q.y(), q.z(), q.w()};
}

}  // namespace slamtest
