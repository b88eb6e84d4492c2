#pragma once

#include "tracker/ransac.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace theia {

// One observation of a world point.
struct FeatureCorrespondence2D3D {
  // Normalised image coordinates (x/z, y/z of the camera ray).
  Eigen::Vector2d imagePoint;
  Eigen::Vector3d worldPoint;
};

// A calibrated camera pose: world point X lies at rotation · (X - position) in the camera frame.
struct CalibratedAbsolutePose {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position;
};

// Three-point pose RANSAC (or PROSAC) built once and reused: sampler, scoring and work lists are
// kept between calls, so a caller estimating every frame does not rebuild them. A correspondence
// is an inlier when its squared reprojection error in normalised image units is below the error
// threshold (a point behind the camera is not tested separately). One thread at a time; the
// draws come from the generator of the parameters, that is from the calling thread's engine.
class ReusableCalibratedAbsolutePoseEstimator {
 public:
  virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;

  // Starts from the identity rotation at the origin. Returns true when a sample gave a pose: the
  // cheapest one is written to `*pose` and `*summary` lists its inliers. Returns false, with that
  // start pose and no inliers, for fewer than three correspondences or when no sample gave a pose.
  virtual bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                        CalibratedAbsolutePose* pose,
                        RansacSummary* summary) = 0;

  // `parameters` must outlive the estimator; later changes of its failure probability, minimum
  // inlier ratio, iteration limits and verification flag apply from the next estimate. Throws
  // std::runtime_error for RansacType::EXHAUSTIVE, whose sampler cannot feed three points.
  static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> build(
      const RansacParameters& parameters, const RansacType& type);
};

}  // namespace theia
