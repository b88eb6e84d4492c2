/*
 * Divides the camera's ray by its depth, after a negated comparison that also turns away a NaN z.
 */
#include "tracker/pixel_to_normalized.hpp"

#include "tracker/camera/camera.hpp"

#include <Eigen/Geometry>

namespace tracker {

bool pixelToNormalized(const Camera& camera,
                       const Eigen::Vector2d& pixel,
                       Eigen::Vector2d& normalized) {
  Eigen::Vector3d ray;
  if (!camera.pixelToRay(pixel, ray) || !(ray.z() > 0.0)) return false;
  normalized = ray.hnormalized();
  return true;
}

}  // namespace tracker
