/*
 * Accepts or refuses the detector's pose estimate for the pending key frame, then carries an
 * accepted one over to the key frame and its new map points. The tilt check needs the odometry
 * orientation, so it runs before the poses are overwritten, and the points are placed last because
 * they depend on the new pose.
 */
#include "slam/localization.hpp"

#include "codegen/slam_loop_closure_parameters.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "slam/types.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/core.hpp>

namespace slam {

namespace {

class LocalizationImpl final : public Localization {
 public:
  LocalizationImpl(LoopClosureDetector& detector,
                   const odometry::SlamLoopClosureParameters& parameters)
      : detector_(detector), parameters_(parameters) {}

  bool localize(Map& map, const Camera& camera, LoopClosureCandidate& candidate) override {
    KeyFrame* keyFrame = map.pendingKeyFrame();
    if (keyFrame == nullptr) return false;
    detector_.localize(map, *keyFrame, camera, candidate);
    if (candidate.matches.empty()) return false;
    // The odometry knows where down is. An estimate from points that nearly share a plane far
    // away can fit them with the device tilted by many degrees and metres off; a loop closure
    // would be refused for less.
    const double tilt =
        verticalChangeDegrees(verticalInKeyFrame(keyFrame->vioPose.orientation)
                                  .dot(verticalInKeyFrame(candidate.correctedPose.orientation)));
    if (tilt > parameters_.loopClosureKeyFrameMaxGravityDirectionChangeThreshold) {
      candidate.matches.clear();
      return false;
    }

    keyFrame->pose = candidate.correctedPose;
    keyFrame->vioPose = candidate.correctedPose;
    keyFrame->vioPrior = true;
    for (const Observation& observation : map.keyFrameObservations(keyFrame->id)) {
      MapPoint& mapPoint = map.mapPoint(observation.mapPointId, true);
      // The lookup above also finds pending points, this one only committed ones, whose positions
      // must not be overwritten from a single new observation.
      if (map.hasMapPoint(mapPoint.id, false)) {
        util::warn("unexpected existing map point in localization\n");
        continue;
      }
      observation.updateMapPoint(keyFrame->pose, map, mapPoint.position);
    }
    return true;
  }

  cv::Mat debugImage(const cv::Mat& image) override { return detector_.debugImage(image); }

 private:
  LoopClosureDetector& detector_;
  const odometry::SlamLoopClosureParameters& parameters_;
};

}  // namespace

std::unique_ptr<Localization> Localization::create(
    LoopClosureDetector& detector, const odometry::SlamLoopClosureParameters& parameters) {
  return std::make_unique<LocalizationImpl>(detector, parameters);
}

}  // namespace slam
