#include "tracker/absolute_pose_ransac.hpp"

#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/dls_pnp.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <limits>

// Rigid alignment (Wahba's problem, Kabsch's solution): with the centred world points x_i and the
// centred camera points p_i, H = Σ x_i·p_iᵀ = U·S·Vᵀ, and R = V·Uᵀ (or V·diag(1, 1, −1)·Uᵀ when
// that is a reflection) maximises Σ p_iᵀ·R·x_i; then t = p̄ − R·x̄.

namespace tracker {
namespace {

// Minimum inlier ratio of the iteration bound for data expected to hold very few inliers.
constexpr double kLowInlierFraction = 0.01;
// World points nearer the origin than this count as 1 / kNearOrigin in the harmonic sum.
constexpr double kNearOrigin = 0.001;
// A rotation is fixed by three points at least.
constexpr std::size_t kMinAlignmentPoints = 3;

class AbsolutePoseRansacImpl final : public AbsolutePoseRansac {
 public:
  AbsolutePoseRansacImpl(const TrackerSettings& parameters,
                         unsigned minInliers,
                         bool lowInlierFraction)
      : parameters_(parameters), minInliers_(minInliers) {
    const odometry::TrackerRansacParameters& tracker = parameters.ransac;
    ransacParameters_.rng = std::make_shared<theia::RandomNumberGenerator>(
        static_cast<unsigned>(tracker.ransacRngSeed));
    ransacParameters_.errorThreshold = tracker.ransac3ErrorThresh;
    ransacParameters_.failureProbability = tracker.ransac3FailureProbability;
    ransacParameters_.minInlierRatio =
        lowInlierFraction ? kLowInlierFraction : tracker.ransacMinInlierFraction;
    ransacParameters_.minIterations = tracker.ransac3MinIterations;
    ransacParameters_.maxIterations = tracker.ransac3MaxIterations;
    ransacParameters_.useMle = tracker.ransac3UseMle;
    ransacParameters_.useVerificationSample = false;
  }

  bool estimate(const std::vector<theia::FeatureCorrespondence2D3D>& correspondences,
                const std::vector<Eigen::Vector3d>& cameraPoints,
                const Eigen::Matrix4d& priorWorldToCamera,
                Result* result,
                bool useProsac) override {
    const std::size_t count = correspondences.size();
    if (count < minInliers_) return false;
    result->worldToCamera.setIdentity();
    result->inliers.clear();
    result->usedPnp = false;
    result->usedWahba = false;
    result->ransacCameraToWorld.setIdentity();
    result->wahbaCameraToWorld.setIdentity();
    if (count < 3) return false;

    if (!estimator_) {
      estimator_ = theia::ReusableCalibratedAbsolutePoseEstimator::build(
          ransacParameters_, useProsac ? theia::RansacType::PROSAC : theia::RansacType::RANSAC);
    }
    // A defined start, although a failed estimate (no sample gave a pose) is not read further.
    theia::CalibratedAbsolutePose pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
    if (!estimator_->estimate(correspondences, &pose, &summary_)) return false;
    result->inliers.assign(summary_.inliers.begin(), summary_.inliers.end());
    if (result->inliers.size() < minInliers_) return false;

    result->worldToCamera.topLeftCorner<3, 3>() = pose.rotation;
    result->worldToCamera.topRightCorner<3, 1>() = -pose.rotation * pose.position;
    result->ransacCameraToWorld = result->worldToCamera.inverse().cast<float>();

    const bool usePnp = parameters_.odometry.findPoseUsePnp;
    const bool useWahba = parameters_.odometry.findPoseUseWahba;
    if (usePnp && result->inliers.size() > 3 &&
        refineWithPnp(correspondences, priorWorldToCamera, *result)) {
      return true;
    }
    if (!useWahba) return !usePnp;
    return alignPoints(correspondences, cameraPoints, *result);
  }

 private:
  // DLS PnP over the inliers; false when no solution keeps every inlier in front of the camera
  // with a mean squared reprojection error within the consensus threshold.
  bool refineWithPnp(const std::vector<theia::FeatureCorrespondence2D3D>& correspondences,
                     const Eigen::Matrix4d& priorWorldToCamera,
                     Result& result) {
    imagePoints_.clear();
    worldPoints_.clear();
    for (std::int32_t index : result.inliers) {
      imagePoints_.push_back(correspondences.at(index).imagePoint);
      worldPoints_.push_back(correspondences.at(index).worldPoint);
    }
    // Drawn from the RANSAC generator so that the refinement repeats with the seed.
    const Eigen::Vector4d randomTerms = ransacParameters_.rng->RandVector4d();
    rotations_.clear();
    translations_.clear();
    theia::DlsPnpDeterministic(
        imagePoints_, worldPoints_, randomTerms, &rotations_, &translations_);

    candidates_.clear();
    for (std::size_t s = 0; s < rotations_.size(); ++s) {
      const Eigen::Matrix3d rotation = rotations_[s].toRotationMatrix();
      const Eigen::Vector3d& translation = translations_[s];
      const bool inFront =
          std::all_of(worldPoints_.begin(), worldPoints_.end(), [&](const Eigen::Vector3d& x) {
            return (rotation * x + translation).z() >= 0.0;
          });
      if (!inFront) continue;
      // The solver returns every stationary point of its cost. One that leaves the inliers tens of
      // pixels off can lie nearer the prior than the fit, metres and degrees from it (relocalising
      // in a loaded map, the prior is wherever the odometry happens to be): a solution must fit
      // the inliers as closely as the consensus asked of each.
      double squaredErrors = 0.0;
      for (std::size_t i = 0; i < worldPoints_.size(); ++i) {
        const Eigen::Vector3d inCamera = rotation * worldPoints_[i] + translation;
        squaredErrors += (inCamera.hnormalized() - imagePoints_[i]).squaredNorm();
      }
      if (!(squaredErrors <=
            ransacParameters_.errorThreshold * static_cast<double>(worldPoints_.size()))) {
        continue;
      }
      Eigen::Matrix4d candidate = Eigen::Matrix4d::Identity();
      candidate.topLeftCorner<3, 3>() = rotation;
      candidate.topRightCorner<3, 1>() = translation;
      candidates_.push_back(candidate);
    }
    if (candidates_.empty()) return false;

    const Eigen::Vector3d priorCentre = priorWorldToCamera.inverse().topRightCorner<3, 1>();
    double bestDistance = std::numeric_limits<double>::infinity();
    const Eigen::Matrix4d* best = nullptr;
    for (const Eigen::Matrix4d& candidate : candidates_) {
      const Eigen::Vector3d centre = candidate.inverse().topRightCorner<3, 1>();
      const double distance = (centre - priorCentre).squaredNorm();
      if (best == nullptr || distance < bestDistance) {
        bestDistance = distance;
        best = &candidate;
      }
    }
    result.worldToCamera = *best;
    result.usedPnp = true;
    return true;
  }

  // Rigid alignment of the inliers' world points onto their camera points, without the far ones.
  bool alignPoints(const std::vector<theia::FeatureCorrespondence2D3D>& correspondences,
                   const std::vector<Eigen::Vector3d>& cameraPoints,
                   Result& result) {
    // Twice the harmonic mean distance of all world points from the origin bounds the points used:
    // far points carry the least reliable stereo depths.
    double inverseSum = 0.0;
    for (const theia::FeatureCorrespondence2D3D& correspondence : correspondences) {
      const double distance = correspondence.worldPoint.norm();
      inverseSum += distance > kNearOrigin ? 1.0 / distance : 1.0 / kNearOrigin;
    }
    const double limit = 2.0 / (inverseSum / static_cast<double>(correspondences.size()));
    const double squaredLimit = limit * limit;

    alignmentIndices_.clear();
    for (std::int32_t index : result.inliers) {
      const double squaredDistance = std::max(correspondences.at(index).worldPoint.squaredNorm(),
                                              cameraPoints.at(index).squaredNorm());
      if (squaredDistance <= squaredLimit) alignmentIndices_.push_back(index);
    }
    if (alignmentIndices_.size() < std::max<std::size_t>(minInliers_, kMinAlignmentPoints)) {
      return false;
    }

    Eigen::Vector3d worldMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d cameraMean = Eigen::Vector3d::Zero();
    for (std::int32_t index : alignmentIndices_) {
      worldMean += correspondences[index].worldPoint;
      cameraMean += cameraPoints[index];
    }
    worldMean /= static_cast<double>(alignmentIndices_.size());
    cameraMean /= static_cast<double>(alignmentIndices_.size());
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    for (std::int32_t index : alignmentIndices_) {
      h += (correspondences[index].worldPoint - worldMean) *
           (cameraPoints[index] - cameraMean).transpose();
    }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d rotation = svd.matrixV() * svd.matrixU().transpose();
    if (rotation.determinant() < 0.0) {
      rotation =
          svd.matrixV() * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * svd.matrixU().transpose();
    }
    result.worldToCamera.setIdentity();
    result.worldToCamera.topLeftCorner<3, 3>() = rotation;
    result.worldToCamera.topRightCorner<3, 1>() = cameraMean - rotation * worldMean;
    result.usedWahba = true;
    result.wahbaCameraToWorld = result.worldToCamera.inverse().cast<float>();
    return true;
  }

  const TrackerSettings parameters_;
  const std::size_t minInliers_;
  // The estimator keeps a reference to it.
  theia::RansacParameters ransacParameters_;
  std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator_;
  // Work storage, cleared and refilled by every call.
  theia::RansacSummary summary_;
  std::vector<Eigen::Matrix4d> candidates_;
  std::vector<Eigen::Vector2d> imagePoints_;
  std::vector<Eigen::Vector3d> worldPoints_;
  theia::QuaternionList rotations_;
  std::vector<Eigen::Vector3d> translations_;
  std::vector<std::int32_t> alignmentIndices_;
};

}  // namespace

std::unique_ptr<AbsolutePoseRansac> AbsolutePoseRansac::create(const TrackerSettings& parameters,
                                                               unsigned minInliers,
                                                               bool lowInlierFraction) {
  return std::make_unique<AbsolutePoseRansacImpl>(parameters, minInliers, lowInlierFraction);
}

}  // namespace tracker
