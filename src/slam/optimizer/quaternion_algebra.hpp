#pragma once

#include <Eigen/Core>

#include <array>

// Quaternion algebra of the residuals, on the storage order of the parameter blocks: (x, y, z, w),
// Hamilton product. Nothing normalises: R(q) is the homogeneous quadratic form (|q|² times the
// rotation of q/|q|), while rotate() is the vector form, equal to R(q)·v only for a unit q.

namespace slam::optimization {

template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;
template <typename T>
using Vector4 = Eigen::Matrix<T, 4, 1>;
template <typename T>
using Matrix3 = Eigen::Matrix<T, 3, 3>;
template <typename T>
using Matrix4 = Eigen::Matrix<T, 4, 4>;

template <typename T>
Vector3<T> vec(const Vector4<T>& q) {
  return q.template head<3>();
}

template <typename T>
Vector4<T> conjugate(const Vector4<T>& q) {
  return Vector4<T>(-q.x(), -q.y(), -q.z(), q.w());
}

// a ⊗ b.
template <typename T>
Vector4<T> multiply(const Vector4<T>& a, const Vector4<T>& b) {
  return Vector4<T>(a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),
                    a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),
                    a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w(),
                    a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z());
}

// v rotated by q in the vector form v + w·τ + u × τ with u = vec(q), τ = 2·u × v.
template <typename T>
Vector3<T> rotate(const Vector4<T>& q, const Vector3<T>& v) {
  const Vector3<T> u = vec(q);
  const Vector3<T> tau = T(2) * u.cross(v);
  return v + q.w() * tau + u.cross(tau);
}

// R(q)ᵀ·v, as the rotation by q*.
template <typename T>
Vector3<T> rotateInverse(const Vector4<T>& q, const Vector3<T>& v) {
  return rotate(conjugate(q), v);
}

// L(a) with a ⊗ b = L(a)·b.
template <typename T>
Matrix4<T> leftMultiplication(const Vector4<T>& a) {
  Matrix4<T> m;
  m << a.w(), -a.z(), a.y(), a.x(),  //
      a.z(), a.w(), -a.x(), a.y(),   //
      -a.y(), a.x(), a.w(), a.z(),   //
      -a.x(), -a.y(), -a.z(), a.w();
  return m;
}

// R̃(b) with a ⊗ b = R̃(b)·a.
template <typename T>
Matrix4<T> rightMultiplication(const Vector4<T>& b) {
  Matrix4<T> m;
  m << b.w(), b.z(), -b.y(), b.x(),  //
      -b.z(), b.w(), b.x(), b.y(),   //
      b.y(), -b.x(), b.w(), b.z(),   //
      -b.x(), -b.y(), -b.z(), b.w();
  return m;
}

// R̃(b)·C = ∂(q* ⊗ b)/∂q, C = diag(−1, −1, −1, 1) the derivative of the conjugate.
template <typename T>
Matrix4<T> conjugateRightMultiplication(const Vector4<T>& b) {
  Matrix4<T> m = rightMultiplication(b);
  m.template leftCols<3>() *= T(-1);
  return m;
}

// R(q) and its partial derivatives, from util::quaternionToRotationMatrixDerivative. Jacobian
// columns of an orientation block run in storage order x, y, z, w.
template <typename T>
struct RotationDerivatives {
  explicit RotationDerivatives(const Vector4<T>& q);

  // [∂R/∂x·v, ∂R/∂y·v, ∂R/∂z·v, ∂R/∂w·v].
  Eigen::Matrix<T, 3, 4> times(const Vector3<T>& v) const;
  // The same with each derivative transposed: the derivative of R(q)ᵀ·v.
  Eigen::Matrix<T, 3, 4> transposedTimes(const Vector3<T>& v) const;

  Matrix3<T> rotation;
  std::array<Matrix3<T>, 4> byWxyz;  // ∂R/∂w, ∂R/∂x, ∂R/∂y, ∂R/∂z
};

extern template struct RotationDerivatives<float>;
extern template struct RotationDerivatives<double>;

// R(q), the quadratic form.
Matrix3<float> rotationMatrix(const Vector4<float>& q);

// The rotation vector (angle in [0, π] times the unit axis) of the rotation q stands for; Log(q)
// equals Log(−q). Near the identity (|w| >= 0.99999) its first-order form 2·sign(w)·vec(q).
// `derivative`, when given, receives ∂Log/∂(x, y, z, w).
Eigen::Vector3d quaternionLog(const Eigen::Vector4d& q,
                              Eigen::Matrix<double, 3, 4>* derivative = nullptr);

}  // namespace slam::optimization
