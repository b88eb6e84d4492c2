#pragma once

#include <Eigen/Core>

#include <cmath>

// The switchable form of a 6-residual term on a switch s ∈ [0, 1]: residuals s·r₆ and the prior
// (1 − s)·w_s that pulls s towards 1; pose-block rows scaled by s over a zero seventh row; the
// switch column (r₆, −w_s). A link the rest of the problem disagrees with is turned off by s → 0
// at the fixed price ½·w_s².

namespace slam::optimization {

// w_s = sqrt(1/variance), the root taken in double.
inline float switchPriorWeight(float variance) {
  return static_cast<float>(std::sqrt(1.0 / static_cast<double>(variance)));
}

inline void writeSwitchedResiduals(const Eigen::Matrix<double, 6, 1>& plain,
                                   float s,
                                   float switchWeight,
                                   double* residuals,
                                   double* switchJacobian) {
  Eigen::Map<Eigen::Matrix<double, 7, 1>> r(residuals);
  r.head<6>() = static_cast<double>(s) * plain;
  r(6) = static_cast<double>((1.0f - s) * switchWeight);
  if (switchJacobian) {
    Eigen::Map<Eigen::Matrix<double, 7, 1>> j(switchJacobian);
    j.head<6>() = plain;
    j(6) = -static_cast<double>(switchWeight);
  }
}

template <int Cols>
void writeSwitchedJacobian(const Eigen::Matrix<float, 6, Cols>& plain, float s, double* jacobian) {
  Eigen::Map<Eigen::Matrix<double, 7, Cols, Eigen::RowMajor>> j(jacobian);
  j.template topRows<6>() = (s * plain).template cast<double>();
  j.row(6).setZero();
}

}  // namespace slam::optimization
