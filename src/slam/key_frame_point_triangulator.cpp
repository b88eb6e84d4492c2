#include "slam/key_frame_point_triangulator.hpp"

#include <Eigen/Geometry>

namespace slam {

bool triangulateRays(const Eigen::Vector3d& firstBearing,
                     const Eigen::Vector3d& secondBearing,
                     const Eigen::Matrix4d& firstFromSecond,
                     double minDistance,
                     double maxDistance,
                     Eigen::Vector3d& point) {
  const Eigen::Vector3d& b1 = firstBearing;
  const Eigen::Vector3d t = firstFromSecond.block<3, 1>(0, 3);
  const Eigen::Vector3d r2 = firstFromSecond.block<3, 3>(0, 0) * secondBearing;
  const double sine = b1.cross(r2).norm();
  if (sine == 0.0) return false;
  const double depth1 = t.cross(r2).norm() / sine;
  const double depth2 = b1.cross(t).norm() / sine;
  // Depths are magnitudes: the closest approach must be with both of them positive, not with a
  // ray running backwards.
  const Eigen::Vector3d along1 = depth1 * b1;
  const Eigen::Vector3d along2 = depth2 * r2;
  const double gap = (t + along2 - along1).squaredNorm();
  if (!(gap <= (t - along2 + along1).squaredNorm() && gap <= (t - along2 - along1).squaredNorm() &&
        gap <= (t + along2 + along1).squaredNorm())) {
    return false;
  }
  point = (depth2 * along1 + depth1 * (t + along2)) / (depth1 + depth2);
  const double squaredDistance = point.squaredNorm();
  return minDistance * minDistance < squaredDistance &&
         squaredDistance <= maxDistance * maxDistance;
}

}  // namespace slam
