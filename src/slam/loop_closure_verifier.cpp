#include "slam/loop_closure_verifier.hpp"

#include "codegen/slam_loop_detection_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/loop_pose_refinement.hpp"
#include "slam/map.hpp"
#include "tracker/absolute_pose_ransac.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/LU>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstddef>

namespace slam {

namespace {

constexpr std::int32_t kNoCorrespondence = -1;
// An inlier's old point, moved into the camera by the estimate, and its own point may lie apart by
// this share of the own point's distance: two stereo depth estimates of one scene point differ by
// about 3 % (one standard deviation).
constexpr double kMaxRelativePointDisagreement = 0.1;

Eigen::Vector3d transformPoint(const util::RigidPose& pose, const Eigen::Vector3d& point) {
  return pose.orientation * point + pose.position;
}

class LoopClosureVerifierImpl final : public LoopClosureVerifier {
 public:
  LoopClosureVerifierImpl(const odometry::SlamLoopDetectionParameters& parameters,
                          const tracker::TrackerSettings& tracker,
                          DebugPublisher* debugPublisher)
      : debugPublisher_(debugPublisher),
        // Loop matches are mostly wrong: the estimator must expect very few inliers. PROSAC then
        // draws from the nearest descriptors first.
        ransac_(tracker::AbsolutePoseRansac::create(
            tracker, parameters.loopClosureRansacMinInliers, true)) {}

  void verify(const Map& map,
              const KeyFrame& keyFrame,
              const Camera& camera,
              std::vector<cv::DMatch>& matches,
              LoopClosureVerification& verification) override {
    // Stable, so that equal distances keep their order and runs repeat exactly.
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch& a, const cv::DMatch& b) {
      return a.distance < b.distance;
    });
    verification.success = false;
    verification.debugMatches.clear();
    verification.inverseTransform.setIdentity();
    verification.ransacCameraToWorld.setIdentity();
    verification.alignmentCameraToWorld.setIdentity();
    verification.pnpRefined = false;
    verification.alignmentRefined = false;

    const util::RigidPose cameraFromMap = camera.pose * keyFrame.pose.inverse();
    collectCorrespondences(map, keyFrame, cameraFromMap, matches);
    // The estimate leaves the record alone when it has too few correspondences to start.
    result_.usedPnp = false;
    result_.usedWahba = false;
    const bool estimated = ransac_->estimate(
        correspondences_, cameraPoints_, cameraFromMap.toMatrix(), &result_, true);
    verification.success = result_.usedPnp || result_.usedWahba;
    if (debugPublisher_ != nullptr) {
      verification.pnpRefined = result_.usedPnp;
      verification.alignmentRefined = result_.usedWahba;
      verification.ransacCameraToWorld = result_.ransacCameraToWorld;
      verification.alignmentCameraToWorld = result_.wahbaCameraToWorld;
    }
    if (!estimated) {
      matches.clear();
      return;
    }

    inlier_.assign(correspondences_.size(), 0);
    for (const std::int32_t index : result_.inliers) inlier_[static_cast<std::size_t>(index)] = 1;
    if (debugPublisher_ != nullptr) drawMatches(map, cameraFromMap, matches, verification);
    verification.pose = util::RigidPose::fromMatrix(result_.worldToCamera);

    usedIds_.clear();
    keptCorrespondences_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const std::int32_t correspondence = correspondenceOf_[i];
      if (correspondence == kNoCorrespondence || inlier_[correspondence] == 0) continue;
      // The image test cannot see a wrong match along the camera's ray; its points can.
      if (!pointsAgree(verification.pose, static_cast<std::size_t>(correspondence))) continue;
      const cv::DMatch& match = matches[i];
      // One set for both roles: an id that is the old point of one match and the own point of
      // another is used once too.
      if (usedIds_.contains(match.trainIdx) || usedIds_.contains(match.queryIdx)) continue;
      usedIds_.insert(match.trainIdx);
      usedIds_.insert(match.queryIdx);
      matches[kept++] = match;
      keptCorrespondences_.push_back(correspondence);
    }
    matches.resize(kept);
    verification.refinedPose = verification.pose;
    refineLoopPose(correspondences_, cameraPoints_, keptCorrespondences_, verification.refinedPose);
  }

 private:
  // One correspondence per match whose key point unprojects: the key frame's normalised ray to
  // its own point against the old point's position, with the own point in camera coordinates.
  void collectCorrespondences(const Map& map,
                              const KeyFrame& keyFrame,
                              const util::RigidPose& cameraFromMap,
                              const std::vector<cv::DMatch>& matches) {
    correspondences_.clear();
    cameraPoints_.clear();
    correspondenceOf_.clear();
    for (const cv::DMatch& match : matches) {
      const Observation& observation = map.observation(keyFrame.id, match.queryIdx);
      QUILLMERE_CHECK(!observation.keyPoints.empty());
      const KeyPoint& keyPoint = observation.keyPoints.front();
      Eigen::Vector2d normalized;
      if (!map.camera(keyPoint.cameraId)
               .model->unproject(Eigen::Vector2f(keyPoint.x, keyPoint.y), normalized)) {
        correspondenceOf_.push_back(kNoCorrespondence);
        continue;
      }
      correspondenceOf_.push_back(static_cast<std::int32_t>(correspondences_.size()));
      correspondences_.push_back({normalized, map.mapPoint(match.trainIdx, true).position});
      cameraPoints_.push_back(
          transformPoint(cameraFromMap, map.mapPoint(match.queryIdx, true).position));
    }
  }

  bool pointsAgree(const util::RigidPose& cameraFromOld, std::size_t correspondence) const {
    const Eigen::Vector3d& own = cameraPoints_[correspondence];
    const Eigen::Vector3d old =
        transformPoint(cameraFromOld, correspondences_[correspondence].worldPoint);
    return (own - old).norm() <= kMaxRelativePointDisagreement * own.norm();
  }

  void drawMatches(const Map& map,
                   const util::RigidPose& cameraFromMap,
                   const std::vector<cv::DMatch>& matches,
                   LoopClosureVerification& verification) const {
    verification.inverseTransform = result_.worldToCamera.inverse().cast<float>();
    const util::RigidPose currentFromOld =
        cameraFromMap.inverse() * util::RigidPose::fromMatrix(result_.worldToCamera);
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const Eigen::Vector3d& old = map.mapPoint(matches[i].trainIdx, true).position;
      const std::int32_t correspondence = correspondenceOf_[i];
      verification.debugMatches.push_back(
          {old.cast<float>(),
           map.mapPoint(matches[i].queryIdx, true).position.cast<float>(),
           transformPoint(currentFromOld, old).cast<float>(),
           correspondence != kNoCorrespondence && inlier_[correspondence] != 0});
    }
  }

  DebugPublisher* const debugPublisher_;
  const std::unique_ptr<tracker::AbsolutePoseRansac> ransac_;
  // Work storage of one call, kept to reuse it.
  tracker::AbsolutePoseRansac::Result result_;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> cameraPoints_;
  // Per match: its correspondence, or kNoCorrespondence.
  std::vector<std::int32_t> correspondenceOf_;
  // Per correspondence: 1 for a RANSAC inlier.
  std::vector<char> inlier_;
  // The correspondences of the matches kept.
  std::vector<std::int32_t> keptCorrespondences_;
  absl::flat_hash_set<std::int32_t> usedIds_;
};

}  // namespace

std::unique_ptr<LoopClosureVerifier> LoopClosureVerifier::create(
    const odometry::SlamLoopDetectionParameters& parameters,
    const tracker::TrackerSettings& tracker,
    DebugPublisher* debugPublisher) {
  return std::make_unique<LoopClosureVerifierImpl>(parameters, tracker, debugPublisher);
}

}  // namespace slam
