/*
 * Decides for each pending key frame whether landmarks can correct the map, and counts the
 * closures that fail in a row. Until a closure first succeeds, each attempt with enough
 * observations anchors the map again before the loop closer runs; afterwards only the loop closer
 * moves it. The failure count links checkKeyFrame, which raises or clears it, with shouldResetMap,
 * which consumes it.
 */
#include "slam/landmark_monitor.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "slam/loop_closer.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"

#include <cstddef>
#include <cstdint>

namespace slam {

namespace {

class LandmarkMonitorImpl final : public LandmarkMonitor {
 public:
  LandmarkMonitorImpl(const odometry::SlamLandmarkParameters& parameters, LoopCloser& loopCloser)
      : parameters_(parameters), loopCloser_(loopCloser) {}

  bool state() const override { return anchored_; }

  bool checkKeyFrame(Map& map, LoopClosureCandidate& candidate, LoopClosureStats& stats) override {
    candidate.loopKeyFrame = nullptr;
    KeyFrame* keyFrame = map.pendingKeyFrame();
    if (keyFrame == nullptr || map.observedLandmarkIds(keyFrame->id).empty()) return false;
    if (!anchored_) {
      std::size_t observations = 0;
      // Sums observers over all landmarks, so one landmark seen by 3 key frames and another seen
      // by 2 give 5.
      for (const auto& [id, landmark] : map.landmarks()) {
        observations += map.landmarkObserverCount(id);
      }
      if (observations < parameters_.landmarkMinInliers) return false;
      anchor(map, *keyFrame);
    }
    if (loopCloser_.closeLoopWithLandmarks(map, *keyFrame, stats)) {
      consecutiveFailures_ = 0;
      anchored_ = true;
      return true;
    }
    // Early returns above skip this, so key frames without landmarks neither add to a run of
    // failures nor break it.
    ++consecutiveFailures_;
    return false;
  }

  bool shouldResetMap(const Map& map) override {
    const std::uint32_t limit = parameters_.landmarkResetMapOnNConsecutiveFails;
    // With a limit of 3, the third failure in a row gives true once, and the next call gives
    // false. A limit of 0 turns resets off.
    if (map.keyFrameCount() == 0 || limit == 0 || consecutiveFailures_ < limit) return false;
    consecutiveFailures_ = 0;
    return true;
  }

 private:
  // Moves the committed key frames rigidly so that `keyFrame` lands where its first landmark
  // observation puts it: the landmark's pose composed with the observed tag pose.
  static void anchor(Map& map, KeyFrame& keyFrame) {
    const LandmarkObservation& observation = *map.keyFrameLandmarkObservations(keyFrame.id).begin();
    const util::RigidPose seen = map.landmark(observation.landmarkId).pose * observation.tagPose;
    // Needs the key frame's old pose, so it is computed before that is overwritten. Without
    // rotation, a key frame at x = 2 seen at x = 5 shifts the others by 3.
    const util::RigidPose move = seen * keyFrame.pose.inverse();
    keyFrame.pose = seen.copyNormalized();
    for (auto& [id, other] : map.keyFrames()) other.pose = move * other.pose;
  }

  const odometry::SlamLandmarkParameters& parameters_;
  LoopCloser& loopCloser_;
  std::uint64_t consecutiveFailures_ = 0;
  bool anchored_ = false;
};

}  // namespace

std::unique_ptr<LandmarkMonitor> LandmarkMonitor::create(
    const odometry::SlamLandmarkParameters& parameters, LoopCloser& loopCloser) {
  return std::make_unique<LandmarkMonitorImpl>(parameters, loopCloser);
}

}  // namespace slam
