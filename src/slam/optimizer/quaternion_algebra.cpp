#include "slam/optimizer/quaternion_algebra.hpp"

#include "util/pose_math.hpp"

#include <cmath>

namespace slam::optimization {

namespace {

// Below this |w| the exact logarithm is well conditioned; above it 1 − w² loses its digits.
constexpr double kLogSeriesThreshold = 0.99999;

}  // namespace

template <typename T>
RotationDerivatives<T>::RotationDerivatives(const Vector4<T>& q) {
  util::quaternionToRotationMatrixDerivative(
      Vector4<T>(q.w(), q.x(), q.y(), q.z()), rotation, byWxyz);
}

template <typename T>
Eigen::Matrix<T, 3, 4> RotationDerivatives<T>::times(const Vector3<T>& v) const {
  // Column by column rather than through a comma initialiser, which costs more than the products.
  Eigen::Matrix<T, 3, 4> m;
  m.col(0).noalias() = byWxyz[1] * v;
  m.col(1).noalias() = byWxyz[2] * v;
  m.col(2).noalias() = byWxyz[3] * v;
  m.col(3).noalias() = byWxyz[0] * v;
  return m;
}

template <typename T>
Eigen::Matrix<T, 3, 4> RotationDerivatives<T>::transposedTimes(const Vector3<T>& v) const {
  Eigen::Matrix<T, 3, 4> m;
  m.col(0).noalias() = byWxyz[1].transpose() * v;
  m.col(1).noalias() = byWxyz[2].transpose() * v;
  m.col(2).noalias() = byWxyz[3].transpose() * v;
  m.col(3).noalias() = byWxyz[0].transpose() * v;
  return m;
}

template struct RotationDerivatives<float>;
template struct RotationDerivatives<double>;

Matrix3<float> rotationMatrix(const Vector4<float>& q) {
  return util::quaternionToRotationMatrix(Vector4<float>(q.w(), q.x(), q.y(), q.z()));
}

Eigen::Vector3d quaternionLog(const Eigen::Vector4d& q, Eigen::Matrix<double, 3, 4>* derivative) {
  const double w = q.w();
  const double sigma = w >= 0.0 ? 1.0 : -1.0;
  const double absW = std::abs(w);
  if (absW >= kLogSeriesThreshold) {
    if (derivative) {
      derivative->setZero();
      derivative->leftCols<3>().diagonal().setConstant(2.0 * sigma);
    }
    return 2.0 * sigma * q.head<3>();
  }
  const double sinSquared = 1.0 - w * w;  // sin² of half the angle
  const double sinHalf = std::sqrt(sinSquared);
  const double halfAngle = std::acos(absW);
  const double k = 2.0 * sigma * halfAngle / sinHalf;
  if (derivative) {
    // dk/dw = 2·(|w|·acos|w|·(1 − w²)^(−3/2) − 1/(1 − w²)); the sign of w cancels.
    const double kPrime = 2.0 * (absW * halfAngle / (sinSquared * sinHalf) - 1.0 / sinSquared);
    derivative->leftCols<3>() = k * Eigen::Matrix3d::Identity();
    derivative->col(3) = kPrime * q.head<3>();
  }
  return k * q.head<3>();
}

}  // namespace slam::optimization
