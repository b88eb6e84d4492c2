#pragma once

#include <Eigen/Core>

namespace odometry {

struct CameraPoseRecord;

// Two observations of one feature by two cameras at known poses. The caller owns everything the
// record points to.
struct ObservationPair {
  const CameraPoseRecord* poseA = nullptr;  // the result is expressed in this camera's frame
  const CameraPoseRecord* poseB = nullptr;
  // Normalized image coordinates (x, y); the viewing ray in camera coordinates is (x, y, 1).
  const Eigen::Vector2d* observationA = nullptr;
  const Eigen::Vector2d* observationB = nullptr;
  // Rate of change of each observation per unit of the shift parameter; read only when both
  // flags are set, so they may be null otherwise.
  const Eigen::Vector2d* velocityA = nullptr;
  const Eigen::Vector2d* velocityB = nullptr;
  bool computeJacobian = false;
  bool withTimeShift = false;  // fill Jacobian column 14; meaningful with `computeJacobian`
};

// The point of ray A closest to ray B (the least-squares depths of the two rays through a
// pseudo-inverse), in the camera frame of `poseA`. No sign, distance or parallax test: parallel
// rays give the minimum-norm depths and coincident centres the origin; callers check the result.
//
// With `computeJacobian`, writes the 3×15 Jacobian of the point (column-major, 45 doubles) into
// `jacobian`: columns 0–2 the centre of A, 3–6 the quaternion (w, x, y, z) of A acting through its
// rotation only (the centre held fixed), 7–9 the centre of B, 10–13 the quaternion of B through its
// rotation only, 14 the shift s that moves both observations along their velocities (zero unless
// `withTimeShift`). Otherwise `jacobian` is not used and may be null. Pure; any thread.
Eigen::Vector3d triangulateFromObservations(const ObservationPair& pair, double* jacobian);

}  // namespace odometry
