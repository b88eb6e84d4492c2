#include "slam/localization.hpp"

#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/core.hpp>

namespace slam {

namespace {

class LocalizationImpl final : public Localization {
 public:
  explicit LocalizationImpl(LoopClosureDetector& detector) : detector_(detector) {}

  bool localize(Map& map, const Camera& camera, LoopClosureCandidate& candidate) override {
    KeyFrame* keyFrame = map.pendingKeyFrame();
    if (keyFrame == nullptr) return false;
    detector_.localize(map, *keyFrame, camera, candidate);
    if (candidate.matches.empty()) return false;

    keyFrame->pose = candidate.correctedPose;
    keyFrame->vioPose = candidate.correctedPose;
    keyFrame->vioPrior = true;
    for (const Observation& observation : map.keyFrameObservations(keyFrame->id)) {
      MapPoint& mapPoint = map.mapPoint(observation.mapPointId, true);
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
};

}  // namespace

std::unique_ptr<Localization> Localization::create(LoopClosureDetector& detector) {
  return std::make_unique<LocalizationImpl>(detector);
}

}  // namespace slam
