#pragma once

#include "tracker/tracker_settings.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct SlamLoopDetectionParameters;
}

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

// What a geometric check of putative loop matches found.
struct LoopClosureVerification {
  // A verified match as drawn for debugging (filled only with a debug publisher).
  struct DebugMatch {
    Eigen::Vector3f oldPosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f ownPosition = Eigen::Vector3f::Zero();
    // The old map point moved into the current map frame by the estimate.
    Eigen::Vector3f mappedOldPosition = Eigen::Vector3f::Zero();
    bool inlier = false;
  };

  // Maps the old map points' coordinates into the current camera's; valid only after a
  // successful check (a failed one leaves it as it was).
  util::RigidPose pose;
  // `pose` refined on the matches kept (see refineLoopPose): where the verified matches put the
  // camera. `pose`, from a minimal sample and an algebraic fit, serves the matching that follows.
  util::RigidPose refinedPose;
  // One of the two final refinements (perspective-n-point, 3-D alignment) succeeded. May be true
  // although the check failed: read the match count first.
  bool success = false;
  std::vector<DebugMatch> debugMatches;
  // Debug copies; identity without a debug publisher.
  Eigen::Matrix4f inverseTransform = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f ransacCameraToWorld = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f alignmentCameraToWorld = Eigen::Matrix4f::Identity();
  bool pnpRefined = false;
  bool alignmentRefined = false;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Checks putative loop matches geometrically: each match pairs a map point the key frame observes
// with an old map point, and absolute-pose RANSAC on (the key frame's ray to its own point, the old
// point's position) keeps the matches that one camera pose explains. Used on the SLAM thread only.
class LoopClosureVerifier {
 public:
  virtual ~LoopClosureVerifier() = default;

  // `matches`: queryIdx a map point `keyFrame` observes (pending ones included), trainIdx the old
  // map point. Sorts them by distance (stably) and leaves only the verified inliers, each map
  // point, old or own, in at most one match (the nearest); empty when the estimate fails or finds
  // fewer than loopClosureRansacMinInliers inliers. A match whose key point does not unproject
  // takes no part. `camera` is the key frame's camera (`pose` from key-frame coordinates).
  virtual void verify(const Map& map,
                      const KeyFrame& keyFrame,
                      const Camera& camera,
                      std::vector<cv::DMatch>& matches,
                      LoopClosureVerification& verification) = 0;

  // `tracker`'s record must outlive the verifier; `debugPublisher` may be null.
  static std::unique_ptr<LoopClosureVerifier> create(
      const odometry::SlamLoopDetectionParameters& parameters,
      const tracker::TrackerSettings& tracker,
      DebugPublisher* debugPublisher);
};

}  // namespace slam
