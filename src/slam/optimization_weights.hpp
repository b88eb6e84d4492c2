#pragma once

#include "slam/types.hpp"

#include <Eigen/Core>

#include <array>

namespace slam {

class Map;

// The square-root information matrices W (WᵀW = Σ⁻¹, single precision) with which the map
// problem weighs its residuals. None checks its input: a singular or indefinite covariance gives
// non-finite or meaningless weights.

// Weight of an observation with depth: diag(1/σ, 1/σ, b/(depthErrorScale σ)), b the baseline
// between the map's first two cameras; all zero with fewer than two cameras.
Eigen::Matrix3f depthSqrtInformation(const Map& map, float pixelSigma, float depthErrorScale);

// Weight of a relative-pose residual (position rows first, then orientation) from an uncertainty
// block: the position covariance divided by positionWeight², the orientation covariance replaced
// by its Frobenius norm times the identity, divided by orientationWeight².
Eigen::Matrix<float, 6, 6> vioLinkInformation(const PoseUncertainty& uncertainty,
                                              float positionWeight,
                                              float orientationWeight);

// Upper-triangular weight of a 3x3 covariance.
Eigen::Matrix3f covarianceSqrtInformation3(const Eigen::Matrix3f& covariance);

// Two unit vectors spanning the plane perpendicular to `direction` (a unit vector).
std::array<Eigen::Vector3f, 2> tangentBasis(const Eigen::Vector3f& direction);

// The rotation that takes the ray through a normalized image point onto +z (the identity within
// 0.001 rad of the axis), and the inverse of a measured depth, the depth taken as at least 1 mm.
struct BearingRotation {
  Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();
  float inverseDepth = 0.0f;
};
BearingRotation bearingRotation(const Eigen::Vector2d& normalized, float depth);

}  // namespace slam
