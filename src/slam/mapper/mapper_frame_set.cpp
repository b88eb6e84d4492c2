/*
 * Gives each key frame's frame set its two on-demand operations: aligning the depth image to a
 * target frame and undistorting a frame. A call first checks its frames, then asks the shared
 * cache for the helper that fits the camera and image size, and lets that helper do the work.
 * Helpers are built on first need and reused by the frame sets that share the cache, so making a
 * frame set costs only a few pointer copies.
 */
#include "slam/mapper/mapper_frame_set.hpp"

#include "api/mapping.hpp"
#include "slam/mapper/depth_aligner.hpp"
#include "slam/mapper/frame_undistorter.hpp"
#include "slam/mapper/image_view.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace slam {

using quillmere::Camera;
using quillmere::mapping::Frame;

class FrameHelperCache {
 public:
  // One camera with 640x480 and 320x240 images gets two entries, since a helper is built for one
  // image size.
  std::shared_ptr<const FrameUndistorter> undistorter(const std::shared_ptr<const Camera>& camera,
                                                      int width,
                                                      int height) {
    return find(undistorters_, {camera, width, height}, [&] {
      return FrameUndistorter::build(camera, width, height);
    });
  }

  std::shared_ptr<const DepthAligner> aligner(const std::shared_ptr<const Camera>& depthCamera,
                                              int width,
                                              int height) {
    return find(aligners_, {depthCamera, width, height}, [&] {
      return DepthAligner::build(depthCamera, width, height);
    });
  }

 private:
  // Compared by camera object, then size.
  using Key = std::tuple<std::shared_ptr<const Camera>, int, int>;

  // Looks up under the lock, builds without it, then locks again to store. If `build` throws,
  // nothing is stored and the next call for the key tries again.
  template <typename Helper, typename Build>
  std::shared_ptr<const Helper> find(std::map<Key, std::shared_ptr<const Helper>>& helpers,
                                     const Key& key,
                                     const Build& build) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = helpers.find(key);
      if (found != helpers.end()) return found->second;
    }
    // Built without the lock: a first undistortion costs tens of milliseconds, which other
    // cameras' lookups need not wait for.
    std::shared_ptr<const Helper> made = build();
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an entry stored meanwhile by another thread untouched and returns it, so both
    // threads go on with the same helper and the second one built is dropped.
    return helpers.emplace(key, std::move(made)).first->second;
  }

  std::mutex mutex_;  // guards both maps
  std::map<Key, std::shared_ptr<const FrameUndistorter>> undistorters_;
  std::map<Key, std::shared_ptr<const DepthAligner>> aligners_;
};

namespace {

// A frame the operations can work on: set, with a camera and an image with pixels.
bool usable(const std::shared_ptr<const Frame>& frame) {
  // The null test must come first, as the other two read the frame. Image-less records of
  // delivered key frames fail the last test.
  return frame != nullptr && frame->camera() != nullptr && hasPixels(frame->image.get());
}

class FrameSetImpl final : public quillmere::mapping::FrameSet {
 public:
  FrameSetImpl(const KeyFrameFrames& frames, std::shared_ptr<FrameHelperCache> helpers)
      : depthIsPrimary_(frames.depthIsPrimary), helpers_(std::move(helpers)) {
    // The set holds its own pointers, so it keeps the images when the mapper later swaps its
    // record for image-less frames.
    primaryFrame = frames.primaryFrame;
    secondaryFrame = frames.secondaryFrame;
    rgbFrame = frames.rgbFrame;
    depthFrame = frames.depthFrame;
  }

  std::shared_ptr<const Frame> getAlignedDepthFrame(
      const std::shared_ptr<const Frame>& target) const override {
    if (!usable(target)) {
      throw std::invalid_argument("getAlignedDepthFrame called with null target");
    }
    if (!usable(depthFrame)) {
      throw std::invalid_argument("getAlignedDepthFrame called with null depth frame");
    }
    // No resampling is needed here: the stored depth frame itself is returned, not a copy. Without
    // a colour frame the aligner does the work.
    if (depthIsPrimary_ && rgbFrame && target->camera() == rgbFrame->camera()) return depthFrame;
    // Keyed by the depth side alone, so one aligner serves different targets.
    const std::shared_ptr<const DepthAligner> aligner = helpers_->aligner(
        depthFrame->camera(), depthFrame->image->getWidth(), depthFrame->image->getHeight());
    return aligner->align(*target, *depthFrame);
  }

  std::shared_ptr<const Frame> getUndistortedFrame(
      const std::shared_ptr<const Frame>& distortedFrame) const override {
    if (!usable(distortedFrame)) {
      throw std::invalid_argument("getUndistortedFrame called with null distortedFrame");
    }
    // Camera and size come from the argument, which need not be a frame of this set.
    const std::shared_ptr<const FrameUndistorter> undistorter =
        helpers_->undistorter(distortedFrame->camera(),
                              distortedFrame->image->getWidth(),
                              distortedFrame->image->getHeight());
    return undistorter->undistort(distortedFrame);
  }

 private:
  const bool depthIsPrimary_;
  const std::shared_ptr<FrameHelperCache> helpers_;
};

}  // namespace

std::shared_ptr<FrameHelperCache> createFrameHelperCache() {
  return std::make_shared<FrameHelperCache>();
}

std::shared_ptr<const quillmere::mapping::FrameSet> createMapperFrameSet(
    const KeyFrameFrames& frames, std::shared_ptr<FrameHelperCache> helpers) {
  return std::make_shared<FrameSetImpl>(frames, std::move(helpers));
}

}  // namespace slam
