/*
 * Builds, composes, inverts and compares rigid poses whose position and orientation may differ in
 * precision. Matrices enter through fromMatrix, which leaves a unit quaternion, and leave through
 * toMatrix, which normalises a copy. In between, compose and inverse use the quaternion as stored,
 * so its norm is the caller's concern. Products of two different pose types first widen the
 * narrower operand, then use the same compose.
 */
#include "util/rigid_pose.hpp"

#include <cmath>

namespace util {

namespace {

template <typename Wide, typename P, typename R>
Wide widen(const RigidPoseT<P, R>& pose) {
  using WideP = typename Wide::Position::Scalar;
  using WideR = typename Wide::Orientation::Scalar;
  // Float to double is exact, so widening itself adds no rounding; a narrowing use fails to
  // compile.
  static_assert(sizeof(WideP) >= sizeof(P) && sizeof(WideR) >= sizeof(R), "only widens");
  return Wide::fromPositionAndOrientation(pose.position.template cast<WideP>(),
                                          pose.orientation.template cast<WideR>());
}

}  // namespace

template <typename P, typename R>
RigidPoseT<P, R> RigidPoseT<P, R>::identity() {
  return fromPositionAndOrientation(Position::Zero(), Orientation::Identity());
}

template <typename P, typename R>
RigidPoseT<P, R> RigidPoseT<P, R>::fromPositionAndOrientation(const Position& position,
                                                              const Orientation& orientation) {
  RigidPoseT pose;
  pose.position = position;
  pose.orientation = orientation;
  return pose;
}

template <typename P, typename R>
RigidPoseT<P, R> RigidPoseT<P, R>::fromMatrix(const Matrix& transform) {
  RigidPoseT pose;
  pose.position = transform.template block<3, 1>(0, 3);
  const RotationMatrix rotation = transform.template topLeftCorner<3, 3>().template cast<R>();
  pose.orientation = Orientation(rotation);
  pose.normalize();
  return pose;
}

template <typename P, typename R>
RigidPoseT<P, R> RigidPoseT<P, R>::compose(const RigidPoseT& a, const RigidPoseT& b) {
  RigidPoseT pose;
  // For a mixed pose b's position is rotated in single precision, as its orientation is stored.
  pose.position = a.position + (a.orientation * b.position.template cast<R>()).template cast<P>();
  // Norms multiply, so drift builds up along a chain: two factors of norm 1.001 give about 1.002.
  pose.orientation = a.orientation * b.orientation;
  return pose;
}

template <typename P, typename R>
typename RigidPoseT<P, R>::Matrix RigidPoseT<P, R>::toMatrix() const {
  Orientation unit = orientation;
  const R squaredNorm = unit.squaredNorm();
  // A zero or NaN norm fails the test and skips the division.
  if (squaredNorm > R(0)) unit.coeffs() /= std::sqrt(squaredNorm);
  Matrix transform = Matrix::Identity();
  // Eigen's formula (1 − 2(y² + z²), …) turns a zero orientation into the identity.
  transform.template topLeftCorner<3, 3>() = unit.template cast<P>().toRotationMatrix();
  transform.template block<3, 1>(0, 3) = position;
  return transform;
}

template <typename P, typename R>
typename RigidPoseT<P, R>::RotationMatrix RigidPoseT<P, R>::rotationMatrix() const {
  // With z = w = 1 the first row is (−1, −2, 0), where toMatrix gives (0, −1, 0).
  return orientation.toRotationMatrix();
}

template <typename P, typename R>
void RigidPoseT<P, R>::normalize() {
  const R squaredNorm = orientation.squaredNorm();
  if (squaredNorm > R(0)) orientation.coeffs() /= std::sqrt(squaredNorm);
}

template <typename P, typename R>
RigidPoseT<P, R> RigidPoseT<P, R>::copyNormalized() const {
  RigidPoseT copy = *this;
  copy.normalize();
  return copy;
}

template <typename P, typename R>
typename RigidPoseT<P, R>::Inverse RigidPoseT<P, R>::inverse() const {
  Inverse result;
  result.orientation = orientation.template cast<P>().conjugate();
  // Uses the conjugate set just above, so the order matters. For p = (1, 0, 0) and a quarter turn
  // about z, q*·p = (0, −1, 0) and the result is (0, 1, 0).
  result.position = -(result.orientation * position);
  return result;
}

// q and −q compare unequal although they describe the same rotation.
template <typename P, typename R>
bool RigidPoseT<P, R>::operator==(const RigidPoseT& other) const {
  return position.x() == other.position.x() && position.y() == other.position.y() &&
         position.z() == other.position.z() && orientation.x() == other.orientation.x() &&
         orientation.y() == other.orientation.y() && orientation.z() == other.orientation.z() &&
         orientation.w() == other.orientation.w();
}

// The member templates are defined only here, so another scalar pair needs its own instantiation.
template struct RigidPoseT<double, double>;
template struct RigidPoseT<double, float>;
template struct RigidPoseT<float, float>;

RigidPoseMixed operator*(const RigidPoseF& a, const RigidPoseMixed& b) {
  // Both operands now have one type, so `*` picks the member operator rather than this overload
  // again.
  return widen<RigidPoseMixed>(a) * b;
}

RigidPoseMixed operator*(const RigidPoseMixed& a, const RigidPoseF& b) {
  return a * widen<RigidPoseMixed>(b);
}

RigidPose operator*(const RigidPoseMixed& a, const RigidPose& b) {
  // Widening first makes b's position rotate in double precision.
  return widen<RigidPose>(a) * b;
}

RigidPose operator*(const RigidPose& a, const RigidPoseMixed& b) {
  return a * widen<RigidPose>(b);
}

RigidPose operator*(const RigidPose& a, const RigidPoseF& b) {
  return a * widen<RigidPose>(b);
}

}  // namespace util
