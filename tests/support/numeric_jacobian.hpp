#pragma once

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace testsupport {

// Compares `analytic` with the central-difference Jacobian of `f` at `x`:
// column j is (f(x + step·e_j) − f(x − step·e_j)) / (2·step).
// An entry fails the test when its relative error |a − n| / max(|a|, |n|) exceeds
// `relativeTolerance`; when either value is exactly zero the absolute error is used instead, so
// structural zeros are checked too. An entry whose absolute error is within `absoluteTolerance`
// passes as well: a floor for entries that the differences cannot resolve, such as zeros that come
// out as rounding noise or small entries of a function computed in single precision. Each failing
// entry is reported with its row and column. Wrap a call in SCOPED_TRACE to name the function
// under test.
inline void expectJacobianNear(const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f,
                               const Eigen::VectorXd& x,
                               double step,
                               const Eigen::MatrixXd& analytic,
                               double relativeTolerance,
                               double absoluteTolerance = 0.0) {
  const Eigen::Index outputs = f(x).size();
  ASSERT_EQ(analytic.rows(), outputs) << "analytic Jacobian has the wrong row count";
  ASSERT_EQ(analytic.cols(), x.size()) << "analytic Jacobian has the wrong column count";
  Eigen::MatrixXd numeric(outputs, x.size());
  for (Eigen::Index j = 0; j < x.size(); ++j) {
    Eigen::VectorXd plus = x;
    Eigen::VectorXd minus = x;
    plus(j) += step;
    minus(j) -= step;
    numeric.col(j) = (f(plus) - f(minus)) / (2.0 * step);
  }
  for (Eigen::Index j = 0; j < analytic.cols(); ++j) {
    for (Eigen::Index i = 0; i < analytic.rows(); ++i) {
      const double a = analytic(i, j);
      const double n = numeric(i, j);
      const double difference = std::abs(a - n);
      const double error =
          (a == 0.0 || n == 0.0) ? difference : difference / std::max(std::abs(a), std::abs(n));
      EXPECT_TRUE(error <= relativeTolerance || difference <= absoluteTolerance)
          << "Jacobian entry (" << i << ", " << j << "): analytic " << a << ", numeric " << n
          << ", relative error " << error;
    }
  }
}

}  // namespace testsupport
