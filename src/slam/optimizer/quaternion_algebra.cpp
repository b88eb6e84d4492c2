#include "slam/optimizer/quaternion_algebra.hpp"

#include "util/pose_math.hpp"

#include <cmath>

namespace slam::optimization {

namespace {

// Below this |w| the exact logarithm is well conditioned; above it 1 − w² loses its digits.
constexpr double kLogSeriesThreshold = 0.99999;

template <typename T>
void rotationAndDerivativesOf(const Vector4<T>& q,
                              Matrix3<T>& rotation,
                              std::array<Matrix3<T>, 4>& derivatives) {
  std::array<Matrix3<T>, 4> byWxyz;
  util::quaternionToRotationMatrixDerivative(
      Vector4<T>(q.w(), q.x(), q.y(), q.z()), rotation, byWxyz);
  derivatives = {byWxyz[1], byWxyz[2], byWxyz[3], byWxyz[0]};
}

}  // namespace

void rotationAndDerivatives(const Vector4<float>& q,
                            Matrix3<float>& rotation,
                            std::array<Matrix3<float>, 4>& derivatives) {
  rotationAndDerivativesOf(q, rotation, derivatives);
}

void rotationAndDerivatives(const Vector4<double>& q,
                            Matrix3<double>& rotation,
                            std::array<Matrix3<double>, 4>& derivatives) {
  rotationAndDerivativesOf(q, rotation, derivatives);
}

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
  const double sinSquared = 1.0 - w * w;
  const double angle = std::acos(absW);
  const double k = 2.0 * sigma * angle / std::sqrt(sinSquared);
  if (derivative) {
    // dk/dw; the sign of w cancels.
    const double kPrime = 2.0 * (absW * angle * std::pow(sinSquared, -1.5) - 1.0 / sinSquared);
    derivative->leftCols<3>() = k * Eigen::Matrix3d::Identity();
    derivative->col(3) = kPrime * q.head<3>();
  }
  return k * q.head<3>();
}

}  // namespace slam::optimization
