#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tracker {
class Camera;
class DepthFrame;
class Image;
struct Frame;
struct FrameSet;
}  // namespace tracker

namespace util {
class Bitmap;
}

namespace slam {

// How SLAM reads a key-frame candidate's images, cameras and depth, whether the frame set carries
// tracker images in its two image slots (`FrameSet::images`) or only frames to track. While the
// first slot is set, the accessors ask the slots; otherwise they ask the frames to track, which
// they write into `frames` (scratch, refilled when needed). A frame's extra data is its depth
// frame. An index of 2 or more with slots, and always for getImageData, or an index past the
// frames to track throws std::out_of_range.

// Whether the primary image has depth to make a point cloud from.
bool queryPrimaryFrame(const tracker::FrameSet& frameSet, std::vector<tracker::Frame*>& frames);
// The primary image's depth frame; null when none.
std::shared_ptr<tracker::DepthFrame> getPrimaryFrameExtra(const tracker::FrameSet& frameSet,
                                                          std::vector<tracker::Frame*>& frames);
// The tracker image in slot `index`; null without slots.
std::shared_ptr<tracker::Image> getOverride(const tracker::FrameSet& frameSet,
                                            std::vector<tracker::Frame*>& frames,
                                            std::size_t index);
// The grey pixels of image `index` (not owned); null when it has none.
util::Bitmap* getRawFrameImage(const tracker::FrameSet& frameSet,
                               std::vector<tracker::Frame*>& frames,
                               std::size_t index);
std::shared_ptr<util::Bitmap> getFrameImage(const tracker::FrameSet& frameSet,
                                            std::vector<tracker::Frame*>& frames,
                                            std::size_t index);
// The camera of frame to track `index` (the slots are not asked).
std::shared_ptr<const tracker::Camera> getFrameCamera(const tracker::FrameSet& frameSet,
                                                      std::vector<tracker::Frame*>& frames,
                                                      std::size_t index);
// 1 or 2 with slots (2 when the second is set), else the number of frames to track.
std::size_t getImageCount(const tracker::FrameSet& frameSet, std::vector<tracker::Frame*>& frames);
// The pixels debug images and feature extraction start from: slot `index` when it is set, else
// frame to track `index`; null when that has none.
const util::Bitmap* getImageData(const tracker::FrameSet& frameSet,
                                 std::vector<tracker::Frame*>& frames,
                                 std::size_t index);

}  // namespace slam
