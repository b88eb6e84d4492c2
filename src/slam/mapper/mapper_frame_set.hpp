#pragma once

#include <memory>

namespace quillmere {
namespace mapping {
class FrameSet;
struct Frame;
}  // namespace mapping
}  // namespace quillmere

namespace slam {

// The undistorters and depth aligners of the frame sets one mapper makes, made on the first call
// that needs one and kept as long as any of those frame sets: undistorters by (camera, image
// size), depth aligners by (depth camera, depth image size). Cameras are held, so a key never
// names a freed camera. Any thread; a helper is built outside the lock, and when two threads
// build the same one the first to finish is kept.
class FrameHelperCache;

std::shared_ptr<FrameHelperCache> createFrameHelperCache();

// The frames of one key frame; null where the moment had no such frame.
struct KeyFrameFrames {
  std::shared_ptr<const quillmere::mapping::Frame> primaryFrame;
  std::shared_ptr<const quillmere::mapping::Frame> secondaryFrame;
  std::shared_ptr<const quillmere::mapping::Frame> rgbFrame;
  std::shared_ptr<const quillmere::mapping::Frame> depthFrame;
  // The depth image is the primary camera's own view: aligned to `rgbFrame` as it is.
  bool depthIsPrimary = false;
};

// A frame set over `frames` whose two operations use `helpers` (not null).
std::shared_ptr<const quillmere::mapping::FrameSet> createMapperFrameSet(
    const KeyFrameFrames& frames, std::shared_ptr<FrameHelperCache> helpers);

}  // namespace slam
