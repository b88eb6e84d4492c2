#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <vector>

// Geometry in the odometry side's conventions. Quaternions are Hamilton, stored (w, x, y, z), and
// are never normalised here: R(q) is the homogeneous form, |q|² times the rotation of q / |q|.
// R(q) of an odometry orientation maps world coordinates into body coordinates, so the pose of a
// body at world position p is the body-to-world transform [R(q)ᵀ p; 0 0 0 1]. A 4×4 transform
// holds its rotation in the top-left 3×3 block and its translation in column 3.
//
// Inputs are Eigen::Ref: a plain vector, a Map over raw storage or a block of a state vector binds
// without a copy. Nothing here allocates except covarianceToCorrelation. All functions are pure
// and reentrant.

namespace util {

// R(q), rows top to bottom:
//   (w² + x² − y² − z², 2(xy − wz), 2(xz + wy)),
//   (2(xy + wz), w² − x² + y² − z², 2(yz − wx)),
//   (2(xz − wy), 2(yz + wx), w² − x² − y² + z²);
// R(q)·v is the vector part of q ⊗ (0, v) ⊗ q*, so R(q1 ⊗ q2) = R(q1)·R(q2).
Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Ref<const Eigen::Vector4d>& q);
Eigen::Matrix3f quaternionToRotationMatrix(const Eigen::Ref<const Eigen::Vector4f>& q);

// R(q) and its partial derivatives with respect to w, x, y and z, in that order; the four matrices
// lie contiguously (36 values, each column-major).
void quaternionToRotationMatrixDerivative(const Eigen::Ref<const Eigen::Vector4d>& q,
                                          Eigen::Matrix3d& rotation,
                                          std::array<Eigen::Matrix3d, 4>& derivatives);
void quaternionToRotationMatrixDerivative(const Eigen::Ref<const Eigen::Vector4f>& q,
                                          Eigen::Matrix3f& rotation,
                                          std::array<Eigen::Matrix3f, 4>& derivatives);

// Between the (w, x, y, z) storage and Eigen's quaternion type (whose coeffs() are x, y, z, w);
// callers include <Eigen/Geometry>.
Eigen::Quaternion<double> quaternionFromWxyz(const Eigen::Ref<const Eigen::Vector4d>& q);
Eigen::Vector4d wxyzFromQuaternion(const Eigen::Quaternion<double>& q);

// Quaternion (w, x, y, z) of a rotation matrix by Eigen's branch rule (trace branch when the trace
// is positive, which gives w > 0; otherwise the largest diagonal element, ties to the lower
// index). Not normalised. For R(q) of a unit q the result is q or −q.
Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Ref<const Eigen::Matrix3d>& rotation);
Eigen::Vector4f rotationMatrixToQuaternion(const Eigen::Ref<const Eigen::Matrix3f>& rotation);

// The rotation about z closest to `rotation` (Frobenius norm): Rz(atan2(m10 − m01, m00 + m11)).
// A rotation about z alone comes back unchanged; a rotation about x alone gives the identity.
Eigen::Matrix3d yawRotation(const Eigen::Ref<const Eigen::Matrix3d>& rotation);

// The orientation with the tilt of `b` (its world z axis seen from the body is kept) and the
// heading of `a`: R(b)·Yᵀ, Y being yawRotation(R(a)ᵀ·R(b)). alignYaw(a, a ⊗ zTurn) is a.
Eigen::Vector4d alignYaw(const Eigen::Ref<const Eigen::Vector4d>& a,
                         const Eigen::Ref<const Eigen::Vector4d>& b);

// Angular rate (rad/s) that takes `b` to `a` in `dt` seconds as an increment on the right
// (a = b ⊗ exp(ω·dt)), by the shorter of the two equivalent rotations; the sign of either
// quaternion does not matter. Zero when dt <= 0.
Eigen::Vector3d rotationRateBetween(const Eigen::Ref<const Eigen::Vector4d>& a,
                                    const Eigen::Ref<const Eigen::Vector4d>& b,
                                    double dt);

// Body-to-world transform of a pose: [R(q)ᵀ p; 0 0 0 1].
Eigen::Matrix4d poseToMatrix(const Eigen::Ref<const Eigen::Vector3d>& position,
                             const Eigen::Ref<const Eigen::Vector4d>& q);

// `after`·[R(q) −R(q)·p; 0 0 0 1]: the world-to-body transform followed by `after` (with an
// IMU-to-camera transform, the world-to-camera transform). The identity, `after` not applied,
// when q is exactly zero.
Eigen::Matrix4d poseToWorldToCameraMatrix(const Eigen::Ref<const Eigen::Vector3d>& position,
                                          const Eigen::Ref<const Eigen::Vector4d>& q,
                                          const Eigen::Ref<const Eigen::Matrix4d>& after);

// poseToMatrix(p, q)·B⁻¹ with a general 4×4 inverse (with B an IMU-to-camera transform, the
// camera-to-world transform).
Eigen::Matrix4d poseMatrixTimesInverse(const Eigen::Ref<const Eigen::Vector3d>& position,
                                       const Eigen::Ref<const Eigen::Vector4d>& q,
                                       const Eigen::Ref<const Eigen::Matrix4d>& b);

// The pose (p, q) with poseToMatrix(p, q) = A⁻¹·B, A inverted as a general 4×4 matrix (a singular
// A gives non-finite values). It undoes poseToWorldToCameraMatrix: given
// Y = poseToWorldToCameraMatrix(p, q, M), inverseTimesMatrixToPose(Y, M) returns p and q (or −q).
void inverseTimesMatrixToPose(const Eigen::Ref<const Eigen::Matrix4d>& a,
                              const Eigen::Ref<const Eigen::Matrix4d>& b,
                              Eigen::Ref<Eigen::Vector3d> position,
                              Eigen::Ref<Eigen::Vector4d> q);

// [Rᵀ −Rᵀ·t; 0 0 0 1] of a rigid transform [R t]; its last row is not read.
Eigen::Matrix4d rigidInverseMatrix(const Eigen::Ref<const Eigen::Matrix4d>& transform);

// The transform with rotation `rotation` that maps the centre of `transform` (the point it maps to
// the origin, −Rᵀ·t) to the origin, as `transform` does: [M M·Rᵀ·t; 0 0 0 1].
Eigen::Matrix4d replaceRotationKeepCentre(const Eigen::Ref<const Eigen::Matrix4d>& transform,
                                          const Eigen::Ref<const Eigen::Matrix3d>& rotation);

// Correlation matrix of the leading k×k block, k = min(rows, cols): C_ij / √(C_ii·C_jj).
// A zero or negative variance gives non-finite entries in its row and column.
Eigen::MatrixXd covarianceToCorrelation(const Eigen::Ref<const Eigen::MatrixXd>& covariance);

// f(X, Y, Z) = (X/Z, Y/Z, 1/Z), which is its own inverse, so it converts between Cartesian and
// inverse-depth coordinates both ways. Writes J = ∂f/∂p and, when `secondDerivatives` is given,
// ∂J/∂X, ∂J/∂Y, ∂J/∂Z. Z = 0 is not guarded.
Eigen::Vector3d inverseDepthTransform(const Eigen::Ref<const Eigen::Vector3d>& point,
                                      Eigen::Matrix3d& jacobian,
                                      std::array<Eigen::Matrix3d, 3>* secondDerivatives = nullptr);

// Sample standard deviation (n − 1 in the denominator); 0 for one value. `values` may be strided
// (a row of a matrix) and must hold at least one value.
double standardDeviation(const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& values);

// −1 for x < 0, else +1 (also for 0, −0 and NaN).
double sign(double x);

// Rate of the last `capacity` sample times, in samples per second. Times must not decrease; they
// are not sorted. No lock: the owner serialises add and rate.
class RateEstimator {
 public:
  // `capacity` >= 1; the one allocation happens here.
  explicit RateEstimator(size_t capacity);

  // Adds a sample time in seconds, overwriting the oldest once `capacity` are held.
  void add(double t);

  // (count − 1) / (newest − oldest); 0 with fewer than two samples or a span that is not positive.
  float rate() const;

 private:
  std::vector<double> values_;
  size_t next_ = 0;   // slot that receives the next sample
  size_t count_ = 0;  // valid samples, at most capacity_
  size_t capacity_;
};

}  // namespace util
