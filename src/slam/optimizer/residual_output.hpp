#pragma once

#include <Eigen/Core>

// Output blocks of a cost function: residuals as a column, each Jacobian block row-major (residual
// index major), always in double.

namespace slam::optimization {

template <int Rows, int Cols>
using JacobianMap =
    Eigen::Map<Eigen::Matrix<double, Rows, Cols, Cols == 1 ? Eigen::ColMajor : Eigen::RowMajor>>;

// Writes `value`, widened to double, into the output block at `out`.
template <typename Derived>
void writeBlock(double* out, const Eigen::MatrixBase<Derived>& value) {
  JacobianMap<Derived::RowsAtCompileTime, Derived::ColsAtCompileTime> target(out);
  target = value.template cast<double>();
}

}  // namespace slam::optimization
