#include "util/pose_math.hpp"

#include "util/diagnostics.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

// Derivatives.
//
// R(q) is a homogeneous quadratic in q = (w, x, y, z); differentiating each entry:
//   ∂R/∂w = 2·[( w, −z,  y), ( z,  w, −x), (−y,  x,  w)]
//   ∂R/∂x = 2·[( x,  y,  z), ( y, −x, −w), ( z,  w, −x)]
//   ∂R/∂y = 2·[(−y,  x,  w), ( x,  y,  z), (−w,  z, −y)]
//   ∂R/∂z = 2·[(−z, −w,  x), ( w, −z,  y), ( x,  y,  z)]
//
// Inverse depth: f(X, Y, Z) = (X/Z, Y/Z, 1/Z),
//   J = ∂f/∂p = [(1/Z, 0, −X/Z²), (0, 1/Z, −Y/Z²), (0, 0, −1/Z²)],
//   ∂J/∂X = −1/Z² at (0, 2); ∂J/∂Y = −1/Z² at (1, 2);
//   ∂J/∂Z = −1/Z² at (0, 0) and (1, 1), 2X/Z³ at (0, 2), 2Y/Z³ at (1, 2), 2/Z³ at (2, 2).
//
// Rotation rate: d = b* ⊗ a is the increment with a = b ⊗ d (unit b). Its rotation vector is
// θ·axis with θ = 2·acos(|d_w|) and axis = d_xyz / sin(θ/2); θ / sin(θ/2) → 2 as θ → 0.

namespace util {

namespace {

// Callers read the four derivatives as 36 contiguous values.
static_assert(sizeof(std::array<Eigen::Matrix3d, 4>) == 36 * sizeof(double));
static_assert(sizeof(std::array<Eigen::Matrix3f, 4>) == 36 * sizeof(float));

template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> rotationOf(const Eigen::Matrix<Scalar, 4, 1>& q) {
  const Scalar w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix<Scalar, 3, 3> r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

template <typename Scalar>
void rotationAndDerivativesOf(const Eigen::Matrix<Scalar, 4, 1>& q,
                              Eigen::Matrix<Scalar, 3, 3>& rotation,
                              std::array<Eigen::Matrix<Scalar, 3, 3>, 4>& derivatives) {
  const Scalar w = 2 * q(0), x = 2 * q(1), y = 2 * q(2), z = 2 * q(3);
  rotation = rotationOf(q);
  derivatives[0] << w, -z, y, z, w, -x, -y, x, w;
  derivatives[1] << x, y, z, y, -x, -w, z, w, -x;
  derivatives[2] << -y, x, w, x, y, z, -w, z, -y;
  derivatives[3] << -z, -w, x, w, -z, y, x, y, z;
}

template <typename Scalar>
Eigen::Matrix<Scalar, 4, 1> quaternionOf(const Eigen::Matrix<Scalar, 3, 3>& rotation) {
  // Eigen's own conversion, so the odometry and the SLAM side (RigidPose) share one branch rule.
  const Eigen::Quaternion<Scalar> q(rotation);
  return {q.w(), q.x(), q.y(), q.z()};
}

// Hamilton product of (w, x, y, z) quaternions.
Eigen::Vector4d multiply(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return {a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
          a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
          a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
          a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0)};
}

Eigen::Vector4d conjugate(const Eigen::Vector4d& q) {
  return {q(0), -q(1), -q(2), -q(3)};
}

// Below this angle θ / sin(θ/2) is replaced by its limit 2: the relative error of the limit is
// θ²/24 < 1e-13 there, while the ratio itself loses digits to cancellation.
constexpr double kSmallAngle = 1e-6;

}  // namespace

Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Ref<const Eigen::Vector4d>& q) {
  return rotationOf<double>(q);
}

Eigen::Matrix3f quaternionToRotationMatrix(const Eigen::Ref<const Eigen::Vector4f>& q) {
  return rotationOf<float>(q);
}

void quaternionToRotationMatrixDerivative(const Eigen::Ref<const Eigen::Vector4d>& q,
                                          Eigen::Matrix3d& rotation,
                                          std::array<Eigen::Matrix3d, 4>& derivatives) {
  rotationAndDerivativesOf<double>(q, rotation, derivatives);
}

void quaternionToRotationMatrixDerivative(const Eigen::Ref<const Eigen::Vector4f>& q,
                                          Eigen::Matrix3f& rotation,
                                          std::array<Eigen::Matrix3f, 4>& derivatives) {
  rotationAndDerivativesOf<float>(q, rotation, derivatives);
}

Eigen::Quaterniond quaternionFromWxyz(const Eigen::Ref<const Eigen::Vector4d>& q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

Eigen::Vector4d wxyzFromQuaternion(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Ref<const Eigen::Matrix3d>& rotation) {
  return quaternionOf<double>(rotation);
}

Eigen::Vector4f rotationMatrixToQuaternion(const Eigen::Ref<const Eigen::Matrix3f>& rotation) {
  return quaternionOf<float>(rotation);
}

Eigen::Matrix3d yawRotation(const Eigen::Ref<const Eigen::Matrix3d>& rotation) {
  const double yaw = std::atan2(rotation(1, 0) - rotation(0, 1), rotation(0, 0) + rotation(1, 1));
  const double c = std::cos(yaw), s = std::sin(yaw);
  Eigen::Matrix3d rz;
  rz << c, -s, 0, s, c, 0, 0, 0, 1;
  return rz;
}

Eigen::Vector4d alignYaw(const Eigen::Ref<const Eigen::Vector4d>& a,
                         const Eigen::Ref<const Eigen::Vector4d>& b) {
  const Eigen::Matrix3d rotationB = rotationOf<double>(b);
  const Eigen::Matrix3d yaw = yawRotation(rotationOf<double>(a).transpose() * rotationB);
  return quaternionOf<double>(rotationB * yaw.transpose());
}

Eigen::Vector3d rotationRateBetween(const Eigen::Ref<const Eigen::Vector4d>& a,
                                    const Eigen::Ref<const Eigen::Vector4d>& b,
                                    double dt) {
  if (dt <= 0.0) return Eigen::Vector3d::Zero();
  const Eigen::Vector4d d = multiply(conjugate(b), a);
  const double angle = 2.0 * std::acos(std::abs(d(0)));
  const double factor = angle > kSmallAngle ? angle / std::sin(angle / 2.0) : 2.0;
  // d and −d are the same rotation; a negative w would report the longer way round.
  const double shorter = d(0) < 0.0 ? -1.0 : 1.0;
  return shorter * factor * d.tail<3>() / dt;
}

Eigen::Matrix4d poseToMatrix(const Eigen::Ref<const Eigen::Vector3d>& position,
                             const Eigen::Ref<const Eigen::Vector4d>& q) {
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.topLeftCorner<3, 3>() = rotationOf<double>(q).transpose();
  transform.block<3, 1>(0, 3) = position;
  return transform;
}

Eigen::Matrix4d poseToWorldToCameraMatrix(const Eigen::Ref<const Eigen::Vector3d>& position,
                                          const Eigen::Ref<const Eigen::Vector4d>& q,
                                          const Eigen::Ref<const Eigen::Matrix4d>& after) {
  // An all-zero orientation marks a pose that was never set.
  if (q.squaredNorm() == 0.0) return Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d rotation = rotationOf<double>(q);
  Eigen::Matrix4d worldToBody = Eigen::Matrix4d::Identity();
  worldToBody.topLeftCorner<3, 3>() = rotation;
  worldToBody.block<3, 1>(0, 3) = -rotation * position;
  return after * worldToBody;
}

Eigen::Matrix4d poseMatrixTimesInverse(const Eigen::Ref<const Eigen::Vector3d>& position,
                                       const Eigen::Ref<const Eigen::Vector4d>& q,
                                       const Eigen::Ref<const Eigen::Matrix4d>& b) {
  const Eigen::Matrix4d bInverse = b.inverse();
  return poseToMatrix(position, q) * bInverse;
}

void inverseTimesMatrixToPose(const Eigen::Ref<const Eigen::Matrix4d>& a,
                              const Eigen::Ref<const Eigen::Matrix4d>& b,
                              Eigen::Ref<Eigen::Vector3d> position,
                              Eigen::Ref<Eigen::Vector4d> q) {
  const Eigen::Matrix4d aInverse = a.inverse();
  const Eigen::Matrix4d c = aInverse * b;
  position = c.block<3, 1>(0, 3);
  // poseToMatrix stores R(q)ᵀ, so the quaternion is that of the transposed block.
  q = quaternionOf<double>(c.topLeftCorner<3, 3>().transpose());
}

Eigen::Matrix4d rigidInverseMatrix(const Eigen::Ref<const Eigen::Matrix4d>& transform) {
  const Eigen::Matrix3d rotationT = transform.topLeftCorner<3, 3>().transpose();
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  inverse.topLeftCorner<3, 3>() = rotationT;
  inverse.block<3, 1>(0, 3) = -rotationT * transform.block<3, 1>(0, 3);
  return inverse;
}

Eigen::Matrix4d replaceRotationKeepCentre(const Eigen::Ref<const Eigen::Matrix4d>& transform,
                                          const Eigen::Ref<const Eigen::Matrix3d>& rotation) {
  Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
  result.topLeftCorner<3, 3>() = rotation;
  result.block<3, 1>(0, 3) =
      rotation * (transform.topLeftCorner<3, 3>().transpose() * transform.block<3, 1>(0, 3));
  return result;
}

Eigen::MatrixXd covarianceToCorrelation(const Eigen::Ref<const Eigen::MatrixXd>& covariance) {
  const Eigen::Index k = std::min(covariance.rows(), covariance.cols());
  // Eigen's views of an empty matrix bind references to its null data.
  if (k == 0) return Eigen::MatrixXd(0, 0);
  const Eigen::VectorXd inverseDeviation = covariance.diagonal().head(k).array().pow(-0.5).matrix();
  return inverseDeviation.asDiagonal() * covariance.topLeftCorner(k, k) *
         inverseDeviation.asDiagonal();
}

Eigen::Vector3d inverseDepthTransform(const Eigen::Ref<const Eigen::Vector3d>& point,
                                      Eigen::Matrix3d& jacobian,
                                      std::array<Eigen::Matrix3d, 3>* secondDerivatives) {
  const double x = point.x(), y = point.y();
  const double inverseZ = 1.0 / point.z();
  const double inverseZ2 = inverseZ * inverseZ;
  jacobian << inverseZ, 0, -x * inverseZ2,  //
      0, inverseZ, -y * inverseZ2,          //
      0, 0, -inverseZ2;
  if (secondDerivatives != nullptr) {
    const double inverseZ3 = inverseZ2 * inverseZ;
    std::array<Eigen::Matrix3d, 3>& h = *secondDerivatives;
    h[0].setZero();
    h[0](0, 2) = -inverseZ2;
    h[1].setZero();
    h[1](1, 2) = -inverseZ2;
    h[2] << -inverseZ2, 0, 2 * x * inverseZ3,  //
        0, -inverseZ2, 2 * y * inverseZ3,      //
        0, 0, 2 * inverseZ3;
  }
  return {x * inverseZ, y * inverseZ, inverseZ};
}

double standardDeviation(const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& values) {
  QUILLMERE_CHECK(values.size() >= 1);
  if (values.size() == 1) return 0.0;
  const double mean = values.mean();
  return std::sqrt((values.array() - mean).square().sum() / static_cast<double>(values.size() - 1));
}

double sign(double x) {
  return x < 0.0 ? -1.0 : 1.0;
}

RateEstimator::RateEstimator(size_t capacity) : values_(capacity, 0.0), capacity_(capacity) {
  QUILLMERE_CHECK(capacity >= 1);
}

void RateEstimator::add(double t) {
  values_[next_] = t;
  next_ = (next_ + 1) % capacity_;
  if (count_ != capacity_) ++count_;
}

float RateEstimator::rate() const {
  if (count_ <= 1) return 0.0f;
  const double newest = values_[next_ == 0 ? capacity_ - 1 : next_ - 1];
  // While filling, slot 0 holds the oldest sample; once full, the slot about to be overwritten.
  const double oldest = count_ < capacity_ ? values_[0] : values_[next_];
  const double span = newest - oldest;
  if (span <= 0.0) return 0.0f;
  return static_cast<float>(static_cast<double>(count_ - 1) / span);
}

}  // namespace util
