#pragma once

#include "util/rigid_pose.hpp"

#include <Eigen/Core>
#include <gmock/gmock.h>

#include <algorithm>
#include <ostream>

// Matchers for poses and quaternions that hold up to rounding. A quaternion and its negative name
// the same rotation, so orientations match either sign.

namespace util {

// Readable failure output for poses (found by argument-dependent lookup).
template <typename PositionScalar, typename RotationScalar>
void PrintTo(const RigidPoseT<PositionScalar, RotationScalar>& pose, std::ostream* os) {
  *os << "position (" << pose.position.transpose() << "), orientation (x, y, z, w) = ("
      << pose.orientation.x() << ", " << pose.orientation.y() << ", " << pose.orientation.z()
      << ", " << pose.orientation.w() << ")";
}

}  // namespace util

namespace testsupport {

// Largest component difference between two quaternions (any storage order, same order in both),
// taking the closer of `expected` and −`expected`.
inline double quaternionDistance(const Eigen::Vector4d& actual, const Eigen::Vector4d& expected) {
  return std::min((actual - expected).cwiseAbs().maxCoeff(),
                  (actual + expected).cwiseAbs().maxCoeff());
}

// Matches an odometry quaternion (w, x, y, z; double or float) within `tolerance` per component of
// `expected` or −`expected`.
MATCHER_P2(IsNearQuaternion, expected, tolerance, "") {
  const Eigen::Vector4d actual = arg.template cast<double>();
  const double distance = quaternionDistance(actual, Eigen::Vector4d(expected));
  *result_listener << "(w, x, y, z) = (" << actual.transpose() << "), off by " << distance;
  return distance <= tolerance;
}

// Matches a util::RigidPoseT of any precision: position within `tolerance` per component of
// `expected`'s, orientation within `tolerance` of expected's or its negative.
MATCHER_P2(IsNearPose, expected, tolerance, "") {
  const auto xyzw = [](const auto& q) { return Eigen::Vector4d(q.x(), q.y(), q.z(), q.w()); };
  const double positionDistance =
      (arg.position.template cast<double>() - expected.position.template cast<double>())
          .cwiseAbs()
          .maxCoeff();
  const double orientationDistance =
      quaternionDistance(xyzw(arg.orientation), xyzw(expected.orientation));
  *result_listener << "position (" << arg.position.transpose() << ") off by " << positionDistance
                   << ", orientation (x, y, z, w) = (" << xyzw(arg.orientation).transpose()
                   << ") off by " << orientationDistance;
  return positionDistance <= tolerance && orientationDistance <= tolerance;
}

}  // namespace testsupport
