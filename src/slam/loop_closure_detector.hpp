#pragma once

#include "slam/loop_closure_verifier.hpp"
#include "util/rigid_pose.hpp"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

// What loop-closure detection or relocalization found for a key frame. Owned by the SLAM
// pipeline, which passes the same record on every call; the detector resets what it fills.
struct LoopClosureCandidate {
  // The old key frame of the map the key frame was matched to; null when none.
  KeyFrame* loopKeyFrame = nullptr;
  // queryIdx: a map point the key frame observes; trainIdx: the old map point it corresponds to;
  // distance: the descriptor distance. Not empty exactly when a loop was found.
  std::vector<cv::DMatch> matches;
  LoopClosureVerification verification;         // of the accepted result
  LoopClosureVerification scratchVerification;  // of the latest refit attempt
  bool matchedFromPose = false;
  // The key frame's pose in the frame of the old part of the map implied by the matches.
  util::RigidPose correctedPose;
  // Written only with a debug publisher.
  std::uint64_t ownMapPointCount = 0;
  std::uint64_t candidateMapPointCount = 0;
  std::uint64_t orbMatchCount = 0;
  std::uint64_t ransacInlierCount = 0;
  std::uint64_t reprojectionMatchCount = 0;
  std::uint64_t voteCount = 0;
  std::uint64_t refitMatchCount = 0;
  double loopDistance = 0.0;
  std::int16_t refinementFlags = 0;
};

// How the latest loop closure went; owned by the SLAM pipeline beside its candidate record.
struct LoopClosureStats {
  bool attempted = false;
  std::uint64_t pathLength = 0;
  bool optimizerFailed = false;
  bool odometryLinkRejected = false;
  double maxGravityChangeDegrees = 0.0;
};

// Recognises places the map already holds: matches a key frame's map points with old ones by
// descriptor, verifies the matches geometrically and votes for the old key frame. Used on the
// SLAM thread only.
class LoopClosureDetector {
 public:
  virtual ~LoopClosureDetector() = default;

  // Fills `out` for `keyFrame` (seen through `camera`) against the older part of `map`.
  virtual void detect(Map& map,
                      const KeyFrame& keyFrame,
                      const Camera& camera,
                      bool matchFromPose,
                      bool matchWithOrb,
                      LoopClosureCandidate& out) = 0;

  // Fills `out` for `keyFrame` against every map point of `map` with descriptors: `matches` is
  // empty when it could not be placed, else `correctedPose` is its pose in the map.
  virtual void localize(Map& map,
                        const KeyFrame& keyFrame,
                        const Camera& camera,
                        LoopClosureCandidate& out) = 0;

  // A copy of `image`.
  virtual cv::Mat debugImage(const cv::Mat& image) = 0;

  // `parameters` must outlive the detector; `debugPublisher` may be null.
  static std::unique_ptr<LoopClosureDetector> create(const odometry::Parameters& parameters,
                                                     DebugPublisher* debugPublisher);
};

}  // namespace slam
