#include "odometry/duplicate_frame_detector.hpp"

#include "codegen/tracker_parameters.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include <vector>

namespace odometry {

namespace {

// A stream of identical frame sets still yields one frame set per this interval.
constexpr double kMinRepeatIntervalSeconds = 0.1;

class DuplicateFrameDetectorImpl final : public DuplicateFrameDetector {
 public:
  explicit DuplicateFrameDetectorImpl(const TrackerParameters& parameters)
      : parameters_(parameters),
        pyramidBuilder_(tracker::ImagePyramidBuilder::create(parameters)) {}

  bool isNewFrameSet(const std::shared_ptr<const tracker::FrameSet>& frameSet) override {
    // What the next call compares is made now, before the frame set is handed on: as the previous
    // one, it may already be read on other threads.
    if (!frameSet->images[0] && frameSet->hasTrackedFrames()) {
      frameSet->getTrackedFrames(currentFrames_);
      for (tracker::Frame* frame : currentFrames_) ensurePyramid(*frame);
    }
    const bool same = previous_ && repeats(*previous_, *frameSet);
    previous_ = frameSet;
    if (!same || frameSet->time - lastAcceptedTime_ > kMinRepeatIntervalSeconds) {
      lastAcceptedTime_ = frameSet->time;
      return true;
    }
    return false;
  }

 private:
  // Whether `current` shows what `previous` showed in at least one camera.
  bool repeats(const tracker::FrameSet& previous, const tracker::FrameSet& current) {
    if (current.images[0]) {
      if (previous.images[0] && !current.images[0]->differsFrom(*previous.images[0])) {
        return true;
      }
      return previous.images[1] && current.images[1] &&
             !current.images[1]->differsFrom(*previous.images[1]);
    }
    if (!current.hasTrackedFrames() || !previous.hasTrackedFrames()) {
      return false;
    }
    previous.getTrackedFrames(previousFrames_);
    current.getTrackedFrames(currentFrames_);
    if (previousFrames_.size() != currentFrames_.size()) {
      return false;
    }
    for (size_t i = 0; i < previousFrames_.size(); ++i) {
      tracker::Frame& a = *previousFrames_[i];
      tracker::Frame& b = *currentFrames_[i];
      if (!ensurePyramid(a) || !ensurePyramid(b)) {
        continue;
      }
      if (!tracker::imagePyramidsDiffer(a.imagePyramid->getLevels(),
                                        b.imagePyramid->getLevels(),
                                        parameters_.duplicateFrameMaxErrorPerPixel)) {
        return true;
      }
    }
    return false;
  }

  // Gives the frame a pyramid with the coarsest derivatives, which the comparison reads; false
  // when the frame has no image to compare.
  bool ensurePyramid(tracker::Frame& frame) {
    if (!frame.imagePyramid) {
      if (!frame.bitmap) {
        return false;
      }
      frame.imagePyramid =
          pyramidBuilder_->build(*frame.bitmap, tracker::PyramidDerivatives::COARSEST);
    }
    frame.imagePyramid->addDerivatives(tracker::PyramidDerivatives::COARSEST);
    return true;
  }

  const TrackerParameters& parameters_;
  std::shared_ptr<const tracker::FrameSet> previous_;
  std::unique_ptr<tracker::ImagePyramidBuilder> pyramidBuilder_;
  double lastAcceptedTime_ = 0;
  // Reused at every call.
  std::vector<tracker::Frame*> previousFrames_;
  std::vector<tracker::Frame*> currentFrames_;
};

}  // namespace

std::unique_ptr<DuplicateFrameDetector> buildDuplicateFrameDetector(
    const TrackerParameters& parameters) {
  return std::make_unique<DuplicateFrameDetectorImpl>(parameters);
}

}  // namespace odometry
