#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <type_traits>

namespace util {

// The SLAM side's pose: a position and an Eigen quaternion (Hamilton, stored x, y, z, w), standing
// for the rigid transform [R(q) p; 0 0 0 1] that maps v to R(q)·v + p. Unlike the odometry
// helpers of pose_math.hpp there is no transpose: R(q) is Eigen's rotation matrix of q.
// Only toMatrix, fromMatrix and normalize normalise; everything else carries q as it is.
// Plain value record: concurrent reads are safe, writers need the owner's lock.
template <typename PositionScalar, typename RotationScalar>
struct RigidPoseT {
  using Position = Eigen::Matrix<PositionScalar, 3, 1>;
  using Orientation = Eigen::Quaternion<RotationScalar>;
  using Matrix = Eigen::Matrix<PositionScalar, 4, 4>;
  using RotationMatrix = Eigen::Matrix<RotationScalar, 3, 3>;
  // The inverse is carried in the position's precision, so a mixed pose inverts to a double one.
  using Inverse = RigidPoseT<PositionScalar, PositionScalar>;

  Position position = Position::Zero();
  Orientation orientation = Orientation::Identity();

  static RigidPoseT identity();

  // Copies both unchanged; no normalisation.
  static RigidPoseT fromPositionAndOrientation(const Position& position,
                                               const Orientation& orientation);

  // Position from column 3, orientation from the rotation block by Eigen's conversion (in the
  // rotation scalar), then normalised: a unit orientation for every finite block, also one that is
  // not a rotation; an all-zero block gives (x, y, z, w) = (1, 0, 0, 0). The last row is not read.
  static RigidPoseT fromMatrix(const Matrix& transform);

  // a·b: applies b, then a. Position a.p + a.q·b.p (the rotation in the rotation scalar),
  // orientation a.q ⊗ b.q, not renormalised.
  static RigidPoseT compose(const RigidPoseT& a, const RigidPoseT& b);

  // [R(q / |q|) p; 0 0 0 1]; a zero orientation gives an identity rotation block.
  Matrix toMatrix() const;

  // Eigen's unit-quaternion formula on q as stored: a non-unit q gives a matrix that is no
  // rotation.
  RotationMatrix rotationMatrix() const;

  // Divides the orientation by its norm when that is above 0; the position is untouched.
  void normalize();
  RigidPoseT copyNormalized() const;

  // Orientation q* (the conjugate, not divided by |q|²), position −(q*·p); the exact inverse for
  // a unit q.
  Inverse inverse() const;

  RigidPoseT operator*(const RigidPoseT& b) const { return compose(*this, b); }

  // Every component equal under IEEE comparison: −0 equals 0, a NaN makes a pose unequal to itself.
  bool operator==(const RigidPoseT& other) const;
  bool operator!=(const RigidPoseT& other) const { return !(*this == other); }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using RigidPose = RigidPoseT<double, double>;
using RigidPoseMixed = RigidPoseT<double, float>;
using RigidPoseF = RigidPoseT<float, float>;

extern template struct RigidPoseT<double, double>;
extern template struct RigidPoseT<double, float>;
extern template struct RigidPoseT<float, float>;

// Composition across precisions (RigidPoseF < RigidPoseMixed < RigidPose): the narrower operand is
// widened component by component, then the wider instance composes; operand order is kept.
RigidPoseMixed operator*(const RigidPoseF& a, const RigidPoseMixed& b);
RigidPoseMixed operator*(const RigidPoseMixed& a, const RigidPoseF& b);
RigidPose operator*(const RigidPoseMixed& a, const RigidPose& b);
RigidPose operator*(const RigidPose& a, const RigidPoseMixed& b);
RigidPose operator*(const RigidPose& a, const RigidPoseF& b);

}  // namespace util
