#pragma once

#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace tracker {

class Image;

// Two frames of one frame set that see a common part of the scene: the trackers match features
// from `first` into the rectangle x0..x1, y0..y1 (pixels of `second`'s image).
struct FramePair {
  Frame* first;
  Frame* second;
  float x0;
  float y0;
  float x1;
  float y1;
  std::size_t firstIndex;  // positions in the frame list the pair was made from
  std::size_t secondIndex;
};

// An extra per-moment record that travels with the frame set; its meaning belongs to whoever
// attaches it.
struct FrameSetAttachment {
  std::shared_ptr<const void> data;
  std::vector<double> values;
};

// One moment of camera input: a frame per camera, the configuration that says how each camera is
// used, and the single-image path's tracker images. Frame sets come from a pool and are reused:
// each fill (reset, setInputFrames, copyFrom) replaces what the moment owns. Filled on the thread
// that delivers the input, then only read, by any thread, until the pool hands it out again.
struct FrameSet {
  std::shared_ptr<const FrameSetConfig> config;
  double time = 0.0;  // seconds
  std::int32_t number = -1;
  // Written by the odometry's sample synchroniser: frame sets it accepted before this one.
  std::int32_t frameIndex = 0;
  std::unique_ptr<api::FrameVisualizationData> visualization;
  std::vector<std::unique_ptr<Frame>> frames;  // index = camera index
  std::vector<FrameSetAttachment> attachments;
  // Tracker images of cameras 0 and 1 on the single-image path.
  std::array<std::shared_ptr<Image>, 2> images;

  FrameSet();
  ~FrameSet();
  FrameSet(const FrameSet&) = delete;
  FrameSet& operator=(const FrameSet&) = delete;

  // Drops frames from the end, or appends frames in their cleared state.
  void resize(std::size_t count);

  // A new moment without input frames: clears every frame (the count stays), the attachments and
  // the images. The visualization payload is left alone.
  void reset(int number, const std::shared_ptr<const FrameSetConfig>& config, double time);

  // Fills the frames from `input` (`count` of them, all when negative; the input must hold that
  // many) and drops the images. Attachments and the visualization payload are left alone. The
  // frames refer to the caller's pixels.
  void setInputFrames(const InputFrameSet& input,
                      const std::shared_ptr<const FrameSetConfig>& config,
                      int count);

  // Copies `source`'s time, number and first `count` frames (all when negative; a source with
  // fewer throws std::out_of_range), sharing their images, and, from another frame set, the
  // attachments and tracker images. The visualization payload is not copied.
  void copyFrom(const FrameSet& source,
                const std::shared_ptr<const FrameSetConfig>& config,
                int count);

  // The groups of the configuration. Each get...Frames clears `out` and appends the group's
  // frames in the group's order; a camera beyond the frame list throws std::out_of_range. All of
  // them need a configuration (calling them without is a bug and aborts).
  bool hasTrackedFrames() const;
  void getTrackedFrames(std::vector<Frame*>& out) const;
  bool hasRectifiedFrames() const;
  void getRectifiedFrames(std::vector<Frame*>& out) const;
  bool hasUnrectifiedFrames() const;
  void getUnrectifiedFrames(std::vector<Frame*>& out) const;
  bool hasDepthFrames() const;
  // Stops at the first frame of the group without an image.
  void getDepthFrames(std::vector<Frame*>& out) const;
  bool hasImageDepthPair() const;
  // The frames of the image camera and of the depth camera; std::out_of_range while the pair is
  // not known.
  std::pair<Frame*, Frame*> getImageDepthPair() const;
  bool hasRgbdFrame() const;
  // std::out_of_range when there is no RGB-D camera.
  Frame* getRgbdFrame() const;
  bool hasDepthFeatureFrame() const;
  // std::out_of_range when there is no depth-feature camera.
  Frame* getDepthFeatureFrame() const;
  bool hasPretrackedFrames() const;
  void getPretrackedFrames(std::vector<Frame*>& out) const;
  bool hasDescriptorFrames() const;
  FrameDescriptorKind getFrameDescriptorKind() const;
  void getDescriptorFrames(std::vector<Frame*>& out) const;

  // Whether any group is tracked: descriptor, tracked or image-slot.
  bool isTrackingEnabled() const;
  // The descriptor group when there are descriptors, else the tracked group when set, else the
  // image-slot group.
  void getFramesToTrack(std::vector<Frame*>& out) const;

  // For every frame of `frames` (in order) and every overlap of its camera (in order), a pair with
  // the first other frame of `frames` that shows the overlap's other camera; overlaps with a
  // camera not in `frames` give none. The frames must be linked to their configuration. Clears
  // `out` first.
  static void getFramePairs(const std::vector<Frame*>& frames, std::vector<FramePair>& out);
};

}  // namespace tracker
