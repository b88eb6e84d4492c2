/*
 * Answers questions about a frame set's images, depth and cameras from its image slots or from its
 * frames to track. hasSlots chooses the source for the whole set, and frameToTrack serves the
 * other path by refilling the caller's scratch vector. Two accessors differ: getFrameCamera goes
 * straight to the frames to track, and getImageData chooses for each slot by itself.
 */
#include "slam/frame_set_access.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

namespace slam {

namespace {

bool hasSlots(const tracker::FrameSet& frameSet) {
  // The first slot speaks for both: a set with only the second one filled counts as having no
  // slots.
  return frameSet.images[0] != nullptr;
}

const tracker::Frame& frameToTrack(const tracker::FrameSet& frameSet,
                                   std::vector<tracker::Frame*>& frames,
                                   std::size_t index) {
  // Overwrites what an earlier call left in `frames`. The returned reference is to the frame
  // itself, not to an element of the vector.
  frameSet.getFramesToTrack(frames);
  return *frames.at(index);
}

}  // namespace

bool queryPrimaryFrame(const tracker::FrameSet& frameSet, std::vector<tracker::Frame*>& frames) {
  if (hasSlots(frameSet)) return frameSet.images[0]->hasDepth();
  const std::shared_ptr<tracker::DepthFrame>& depth = frameToTrack(frameSet, frames, 0).depthFrame;
  // A depth frame without a bitmap counts as no depth, though getPrimaryFrameExtra still returns
  // it.
  return depth != nullptr && depth->hasDepthBitmap();
}

std::shared_ptr<tracker::DepthFrame> getPrimaryFrameExtra(const tracker::FrameSet& frameSet,
                                                          std::vector<tracker::Frame*>& frames) {
  if (hasSlots(frameSet)) return frameSet.images[0]->getDepthFrame();
  return frameToTrack(frameSet, frames, 0).depthFrame;
}

std::shared_ptr<tracker::Image> getOverride(const tracker::FrameSet& frameSet,
                                            std::vector<tracker::Frame*>& /*frames*/,
                                            std::size_t index) {
  if (!hasSlots(frameSet)) return nullptr;
  return frameSet.images.at(index);
}

util::Bitmap* getRawFrameImage(const tracker::FrameSet& frameSet,
                               std::vector<tracker::Frame*>& frames,
                               std::size_t index) {
  if (hasSlots(frameSet)) {
    // The range check comes first, so a bad index throws, while an empty second slot gives null.
    const std::shared_ptr<tracker::Image>& slot = frameSet.images.at(index);
    return slot != nullptr ? slot->getRawBitmap() : nullptr;
  }
  return frameToTrack(frameSet, frames, index).bitmap.get();
}

std::shared_ptr<util::Bitmap> getFrameImage(const tracker::FrameSet& frameSet,
                                            std::vector<tracker::Frame*>& frames,
                                            std::size_t index) {
  if (hasSlots(frameSet)) {
    const std::shared_ptr<tracker::Image>& slot = frameSet.images.at(index);
    // A kind without pixels has no bitmap to share.
    return slot != nullptr && slot->hasBitmap() ? slot->getBitmap() : nullptr;
  }
  return frameToTrack(frameSet, frames, index).bitmap;
}

std::shared_ptr<const tracker::Camera> getFrameCamera(const tracker::FrameSet& frameSet,
                                                      std::vector<tracker::Frame*>& frames,
                                                      std::size_t index) {
  return frameToTrack(frameSet, frames, index).camera;
}

std::size_t getImageCount(const tracker::FrameSet& frameSet, std::vector<tracker::Frame*>& frames) {
  if (hasSlots(frameSet)) return frameSet.images[1] != nullptr ? 2 : 1;
  frameSet.getFramesToTrack(frames);
  return frames.size();
}

const util::Bitmap* getImageData(const tracker::FrameSet& frameSet,
                                 std::vector<tracker::Frame*>& frames,
                                 std::size_t index) {
  // The slots are indexed even when none is set, so index 2 throws here although a third frame to
  // track may exist.
  const std::shared_ptr<tracker::Image>& slot = frameSet.images.at(index);
  // Tests the slot asked for, not the first one. With only slot 0 set, index 1 is read from the
  // frames to track, where getRawFrameImage would return null.
  if (slot != nullptr) return slot->getRawBitmap();
  return frameToTrack(frameSet, frames, index).bitmap.get();
}

}  // namespace slam
