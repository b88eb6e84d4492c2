#pragma once

#include "tracker/ransac.hpp"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace theia {

// One point seen in two views, in normalised image coordinates (x/z, y/z of the rays).
struct FeatureCorrespondence {
  Eigen::Vector2d feature1;
  Eigen::Vector2d feature2;
};

// Motion between two calibrated views. A point at X1 in view-1 coordinates lies at
// rotation · (X1 - position) in view 2; `position`, the second camera's centre in view 1, has unit
// length (two views fix no scale). With t = -rotation · position, essentialMatrix = [t]x rotation
// up to scale, so that (x2, 1) · essentialMatrix · (x1, 1) = 0 for every correspondence.
struct RelativePose {
  Eigen::Matrix3d essentialMatrix;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position;
};

// Five-point relative pose: replaces the contents of `essentialMatrices` with every essential
// matrix (unit Frobenius norm, at most ten) that five correspondences admit. Returns false when
// there is none, for instance for degenerate input.
bool FivePointRelativePose(const std::array<Eigen::Vector2d, 5>& features1,
                           const std::array<Eigen::Vector2d, 5>& features2,
                           std::vector<Eigen::Matrix3d>* essentialMatrices);

// First-order approximation of the squared distance, in normalised image units, of a
// correspondence from the epipolar geometry of `essentialMatrix`.
double SquaredSampsonDistance(const Eigen::Matrix3d& essentialMatrix,
                              const Eigen::Vector2d& feature1,
                              const Eigen::Vector2d& feature2);

// Five-point RANSAC (or PROSAC) scored by the squared Sampson distance. On success writes the
// best pose, the rotation and direction taken from the decomposition of its essential matrix
// that puts the most inliers in front of both cameras, and returns true. Returns false, with no
// inliers and `relativePose` untouched, for fewer than five correspondences or when no sample
// gives a model. Throws std::runtime_error for RansacType::EXHAUSTIVE.
bool EstimateRelativePose(const RansacParameters& parameters,
                          RansacType type,
                          const std::vector<FeatureCorrespondence>& correspondences,
                          RelativePose* relativePose,
                          RansacSummary* summary);

}  // namespace theia
