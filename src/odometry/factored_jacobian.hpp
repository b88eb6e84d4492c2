#pragma once

#include <Eigen/Core>

#include <vector>

namespace odometry {

// A track measurement's Jacobian H (m x n, m = 2 per observation) in factored form H = D + B Ξ:
// D holds each row pair's own terms, nonzero only in its pose's position and orientation columns
// and in one column shared by every row (the time shift); B (m x 3) maps a moving point into the
// rows and Ξ (3 x n) is that point's derivative, nonzero only in columns [pointFirst,
// pointFirst + pointCount). Gating with this form costs a fraction of the dense products.
struct FactoredJacobian {
  std::vector<int> positionColumns;     // per row pair, the first of its three position columns
  std::vector<int> orientationColumns;  // per row pair, the first of its four orientation columns
  Eigen::Matrix<double, Eigen::Dynamic, 3> positionBlocks;     // two rows per pair
  Eigen::Matrix<double, Eigen::Dynamic, 4> orientationBlocks;  // two rows per pair
  int sharedColumn = -1;                                       // -1: none
  Eigen::VectorXd sharedValues;                                // D's entries in `sharedColumn`
  Eigen::Matrix<double, Eigen::Dynamic, 3> pointRows;          // B; no rows: no point part
  Eigen::Matrix<double, 3, Eigen::Dynamic> pointDerivative;    // Ξ
  Eigen::Index pointFirst = 0;
  Eigen::Index pointCount = 0;
};

}  // namespace odometry
