#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace theia {

// Pose with a partially known rotation from two points: finds the rotations R about `axis` (unit
// length) and translations t for which R · point_i + t lies on the line of ray_i, i = 0, 1. Writes
// up to two solutions into the arrays and returns their number; 0 when the points and rays admit
// none (noise can push the constraint off the unit circle) or fix no rotation.
int TwoPointPosePartialRotation(const Eigen::Vector3d& axis,
                                const Eigen::Vector3d& point0,
                                const Eigen::Vector3d& point1,
                                const Eigen::Vector3d& ray0,
                                const Eigen::Vector3d& ray1,
                                Eigen::Quaterniond solutionRotations[2],
                                Eigen::Vector3d solutionTranslations[2]);

}  // namespace theia
