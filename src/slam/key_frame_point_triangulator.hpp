#pragma once

#include <Eigen/Core>

namespace slam {

// Where two viewing rays meet: `firstBearing` and `secondBearing` are unit bearings in their
// cameras, `firstFromSecond` maps second-camera coordinates into the first camera's (its
// translation is the second camera's centre there). Of the four sign combinations of the depths
// along the rays, the closest approach must be the one with both depths positive; the point is
// then the depth-weighted mean of the closest points of the two rays, in first-camera
// coordinates, and is kept when its distance d from the first camera has
// minDistance < d <= maxDistance. False for parallel rays, rays that meet behind a camera and
// points outside the distance limits (`point` is then unspecified). Pure; any thread.
bool triangulateRays(const Eigen::Vector3d& firstBearing,
                     const Eigen::Vector3d& secondBearing,
                     const Eigen::Matrix4d& firstFromSecond,
                     double minDistance,
                     double maxDistance,
                     Eigen::Vector3d& point);

}  // namespace slam
