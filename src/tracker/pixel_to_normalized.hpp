#pragma once

#include <Eigen/Core>

namespace tracker {

class Camera;

// Normalised image coordinates (x/z, y/z) of the ray that `camera` gives for `pixel`. False, with
// `normalized` untouched, when the camera cannot unproject the pixel or the ray does not point
// forward (z <= 0), where the ratio would be meaningless or infinite.
bool pixelToNormalized(const Camera& camera,
                       const Eigen::Vector2d& pixel,
                       Eigen::Vector2d& normalized);

}  // namespace tracker
