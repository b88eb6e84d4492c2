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
struct SlamFeatureParameters;
struct SlamLoopClosureParameters;
struct SlamLoopDetectionParameters;
}  // namespace odometry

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
  // The key frame's pose in the frame of the old part of the map implied by the matches: the
  // final verification's refined pose.
  util::RigidPose correctedPose;
  // Written only with a debug publisher.
  std::uint64_t ownMapPointCount = 0;
  std::uint64_t candidateMapPointCount = 0;
  std::uint64_t orbMatchCount = 0;
  std::uint64_t ransacInlierCount = 0;
  std::uint64_t reprojectionMatchCount = 0;
  std::uint64_t voteCount = 0;
  std::uint64_t refitMatchCount = 0;
  double loopDistance = 0.0;  // metres between the key frame and the loop key frame
  // The refinements of the first verification.
  bool pnpRefined = false;
  bool alignmentRefined = false;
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
// descriptor, verifies the matches geometrically, matches again more densely by reprojection from
// the verified pose, verifies once more and votes for the old key frame. With a debug publisher it
// reports where a search stopped (the DebugPublisher's loop-closure states 1 to 5). Used on the
// SLAM thread only.
class LoopClosureDetector {
 public:
  virtual ~LoopClosureDetector() = default;

  // Fills `out` for `keyFrame` (a key frame of `map`, seen through `camera`) against the map
  // points of key frames at least minLoopClosureElapsedSeconds older that share fewer than 50 map
  // points with it. `matchFromPose` first tries reprojection matching from the key frame's own
  // pose; `matchWithOrb` matches descriptors first and reprojects from the verified pose. The
  // map points of the previous call's key frame are never candidates.
  virtual void detect(Map& map,
                      const KeyFrame& keyFrame,
                      const Camera& camera,
                      bool matchFromPose,
                      bool matchWithOrb,
                      LoopClosureCandidate& out) = 0;

  // Fills `out` for `keyFrame` (the pending key frame, typically) against every committed map
  // point of `map` with descriptors: `matches` is empty when it could not be placed, else
  // `correctedPose` is its pose in the map. Every key frame gets votes, whatever its time: the
  // times of a loaded map are not on the session's clock.
  virtual void localize(Map& map,
                        const KeyFrame& keyFrame,
                        const Camera& camera,
                        LoopClosureCandidate& out) = 0;

  // A copy of `image`.
  virtual cv::Mat debugImage(const cv::Mat& image) = 0;

  // `parameters`, `detection`, `features` and `tracker`'s record must outlive the detector;
  // `debugPublisher` may be null.
  static std::unique_ptr<LoopClosureDetector> create(
      const odometry::SlamLoopClosureParameters& parameters,
      const odometry::SlamLoopDetectionParameters& detection,
      const odometry::SlamFeatureParameters& features,
      const tracker::TrackerSettings& tracker,
      DebugPublisher* debugPublisher);
};

}  // namespace slam
