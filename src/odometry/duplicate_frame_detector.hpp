#pragma once

#include <memory>

namespace tracker {
struct FrameSet;
}

namespace odometry {

struct TrackerParameters;

// Recognises a frame set whose images repeat those of the frame set before it (within
// `duplicateFrameMaxErrorPerPixel` per pixel), so that the back end can skip it. One unchanged
// camera is enough to call the whole frame set a repeat. A stream of repeats still lets one frame
// set through every 0.1 s.
//
// Threads: not locked; the back end's processing thread only.
class DuplicateFrameDetector {
 public:
  virtual ~DuplicateFrameDetector() = default;

  // True when `frameSet` is to be processed, false when it repeats the previous frame set. The
  // frame set becomes the one the next is compared with either way. Gives the tracked frames of
  // both (where they have bitmaps) image pyramids with at least their coarsest derivatives, built
  // and stored where missing. Frame sets that differ in what they carry (processed images, tracked
  // cameras) count as different.
  virtual bool isNewFrameSet(const std::shared_ptr<const tracker::FrameSet>& frameSet) = 0;
};

// `parameters` must outlive the detector.
std::unique_ptr<DuplicateFrameDetector> buildDuplicateFrameDetector(
    const TrackerParameters& parameters);

}  // namespace odometry
