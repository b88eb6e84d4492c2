#pragma once

#include <Eigen/Core>

#include <array>
#include <vector>

namespace theia {

// Three-point absolute pose. From the normalised image points (x/z, y/z of the rays) of three
// world points, replaces the contents of the two lists with every pose that puts the three points
// at positive depth along their rays: rotation R and translation t with X_camera = R X + t, at
// most four. Returns false when there is none, also for degenerate input (coincident or collinear
// world points, parallel rays). No allocation beyond the two lists.
bool PoseFromThreePoints(const std::array<Eigen::Vector2d, 3>& featurePoints,
                         const std::array<Eigen::Vector3d, 3>& worldPoints,
                         std::vector<Eigen::Matrix3d>* solutionRotations,
                         std::vector<Eigen::Vector3d>* solutionTranslations);

}  // namespace theia
