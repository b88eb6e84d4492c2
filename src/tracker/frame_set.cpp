/*
 * Holds the frames of one moment and hands out the groups of them that the configuration names. A
 * fill sets the configuration, time and number and reuses the frame objects that are already
 * there. The group queries then turn camera indices from the configuration into pointers to
 * frames, which the frame set goes on owning, so a pointer ends when a shrinking resize drops its
 * frame or the frame set goes away. Pair finding works on such a list of pointers and on the
 * camera links that autoConfigure puts into the frames.
 */
#include "tracker/frame_set.hpp"

#include "tracker/frame_visualization_data.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <stdexcept>

namespace tracker {

namespace {

const FrameSetConfig& configOf(const FrameSet& frameSet) {
  // Groups exist only in a configuration; reading them from a frame set without one is a bug.
  QUILLMERE_CHECK(frameSet.config != nullptr);
  return *frameSet.config;
}

// An index beyond the frame list throws in the middle of the loop, and `out` then holds the frames
// before it.
void appendFrames(const FrameSet& frameSet,
                  const std::vector<std::size_t>& cameras,
                  std::vector<Frame*>& out) {
  out.clear();
  for (std::size_t camera : cameras) {
    out.push_back(frameSet.frames.at(camera).get());
  }
}

}  // namespace

FrameSet::FrameSet() = default;

// Defined here, where the visualization payload's header is included: the unique_ptr needs the
// complete type to delete it, and frame_set.hpp only declares it.
FrameSet::~FrameSet() = default;

void FrameSet::resize(std::size_t count) {
  if (count < frames.size()) {
    frames.resize(count);
    return;
  }
  frames.reserve(count);
  // Growing the vector with its own resize would add null pointers, which other methods
  // dereference without a test.
  while (frames.size() < count) {
    frames.push_back(std::make_unique<Frame>());
  }
}

// `frameIndex` keeps its old value here, as in the other two fills.
void FrameSet::reset(int newNumber,
                     const std::shared_ptr<const FrameSetConfig>& newConfig,
                     double newTime) {
  config = newConfig;
  number = newNumber;
  time = newTime;
  for (const std::unique_ptr<Frame>& frame : frames) {
    frame->clear();
  }
  attachments.clear();
  images = {};
}

void FrameSet::setInputFrames(const InputFrameSet& input,
                              const std::shared_ptr<const FrameSetConfig>& newConfig,
                              int count) {
  config = newConfig;
  time = input.time;
  number = input.number;
  // A count of -1 with an input of 2 frames gives 2, a count of 1 only the first; the count is not
  // compared with the input's.
  const std::size_t frameCount = count < 0 ? input.count : static_cast<std::size_t>(count);
  resize(frameCount);
  for (std::size_t i = 0; i < frameCount; ++i) {
    frames[i]->setFromInputFrame(input.frames[i]);
  }
  images = {};
}

void FrameSet::copyFrom(const FrameSet& source,
                        const std::shared_ptr<const FrameSetConfig>& newConfig,
                        int count) {
  const std::size_t frameCount = count < 0 ? source.frames.size() : static_cast<std::size_t>(count);
  // Checked before anything changes, so that a short source leaves this frame set as it was.
  if (frameCount > source.frames.size()) {
    throw std::out_of_range(util::format(
        "copying %zu frames from a frame set of %zu", frameCount, source.frames.size()));
  }
  config = newConfig;
  time = source.time;
  number = source.number;
  // The list ends at exactly the copied count: 2 frames from a source of 4 leave 2, even where
  // this frame set held more.
  resize(frameCount);
  for (std::size_t i = 0; i < frameCount; ++i) {
    frames[i]->copyFrom(*source.frames[i]);
  }
  // A copy onto itself, which can only shorten the list, already has both in place.
  if (&source != this) {
    attachments = source.attachments;
    images = source.images;
  }
}

bool FrameSet::hasTrackedFrames() const {
  // The flag decides, not the list: a group that was set to an empty list still counts as present.
  return configOf(*this).trackedCameras.isSet;
}

void FrameSet::getTrackedFrames(std::vector<Frame*>& out) const {
  appendFrames(*this, configOf(*this).trackedCameras.cameras, out);
}

bool FrameSet::hasRectifiedFrames() const {
  return configOf(*this).rectifiedCameras.isSet;
}

void FrameSet::getRectifiedFrames(std::vector<Frame*>& out) const {
  appendFrames(*this, configOf(*this).rectifiedCameras.cameras, out);
}

bool FrameSet::hasUnrectifiedFrames() const {
  return configOf(*this).unrectifiedCameras.isSet;
}

void FrameSet::getUnrectifiedFrames(std::vector<Frame*>& out) const {
  appendFrames(*this, configOf(*this).unrectifiedCameras.cameras, out);
}

bool FrameSet::hasDepthFrames() const {
  return configOf(*this).depthCameras.isSet;
}

void FrameSet::getDepthFrames(std::vector<Frame*>& out) const {
  out.clear();
  for (std::size_t camera : configOf(*this).depthCameras.cameras) {
    Frame* frame = frames.at(camera).get();
    // With cameras 0, 1 and 2 in the group and no image on 1, only frame 0 is returned, even if 2
    // has one. The test is on the image, not the depth image, because autoConfigure builds this
    // group from image cameras.
    if (!frame->bitmap) {
      return;
    }
    out.push_back(frame);
  }
}

bool FrameSet::hasImageDepthPair() const {
  return configOf(*this).imageDepthPair.isSet;
}

std::pair<Frame*, Frame*> FrameSet::getImageDepthPair() const {
  const ImageDepthPair& pair = configOf(*this).imageDepthPair;
  // An unknown camera (-1) converts to an index past any list, which at() refuses.
  return {frames.at(static_cast<std::size_t>(pair.imageCamera)).get(),
          frames.at(static_cast<std::size_t>(pair.depthCamera)).get()};
}

bool FrameSet::hasRgbdFrame() const {
  return configOf(*this).rgbdCamera.has_value();
}

Frame* FrameSet::getRgbdFrame() const {
  const std::optional<std::size_t>& camera = configOf(*this).rgbdCamera;
  if (!camera) {
    throw std::out_of_range("frame set has no RGB-D camera");
  }
  return frames.at(*camera).get();
}

bool FrameSet::hasDepthFeatureFrame() const {
  return configOf(*this).depthFeatureCamera.has_value();
}

Frame* FrameSet::getDepthFeatureFrame() const {
  const std::optional<std::size_t>& camera = configOf(*this).depthFeatureCamera;
  if (!camera) {
    throw std::out_of_range("frame set has no depth-feature camera");
  }
  return frames.at(*camera).get();
}

bool FrameSet::hasPretrackedFrames() const {
  return configOf(*this).pretrackedCameras.isSet;
}

void FrameSet::getPretrackedFrames(std::vector<Frame*>& out) const {
  appendFrames(*this, configOf(*this).pretrackedCameras.cameras, out);
}

bool FrameSet::hasDescriptorFrames() const {
  return configOf(*this).frameDescriptorKind != FrameDescriptorKind::NONE;
}

FrameDescriptorKind FrameSet::getFrameDescriptorKind() const {
  return configOf(*this).frameDescriptorKind;
}

void FrameSet::getDescriptorFrames(std::vector<Frame*>& out) const {
  appendFrames(*this, configOf(*this).descriptorCameras, out);
}

bool FrameSet::isTrackingEnabled() const {
  return hasDescriptorFrames() || hasTrackedFrames() || hasPretrackedFrames();
}

void FrameSet::getFramesToTrack(std::vector<Frame*>& out) const {
  if (hasDescriptorFrames()) {
    getDescriptorFrames(out);
  } else if (hasTrackedFrames()) {
    getTrackedFrames(out);
  } else {
    getPretrackedFrames(out);
  }
}

void FrameSet::getFramePairs(const std::vector<Frame*>& frames, std::vector<FramePair>& out) {
  out.clear();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    QUILLMERE_CHECK(frames[i]->cameraConfig != nullptr);
    for (const CameraOverlap& overlap : frames[i]->cameraConfig->overlaps) {
      for (std::size_t j = 0; j < frames.size(); ++j) {
        // Compares camera indices, not list positions: in a list of cameras 2 and 3, an overlap of
        // camera 2 with 3 gives firstIndex 0 and secondIndex 1.
        if (j != i && frames[j]->getCameraIndex() == overlap.otherCamera) {
          out.push_back(
              {frames[i], frames[j], overlap.x0, overlap.y0, overlap.x1, overlap.y1, i, j});
          break;
        }
      }
    }
  }
}

}  // namespace tracker
