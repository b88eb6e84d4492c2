#pragma once

#include "tracker/feature.hpp"
#include "tracker/tracker_settings.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace tracker {

struct FrameSet;
struct TrackerInput;

// The visual tracker's implementation for frame sets that carry tracker images in their two image
// slots (the image-slot group): every track lives in camera 0 (slot 0), its view 1 in camera 1
// (slot 1). It never looks at pixels itself: it asks the images to detect corners and to follow
// points from another image of their kind, and applies the stereo rules (mono tracks, promotion,
// epipolar check) to what they return.
//
// Used by its visual tracker on the odometry thread only; takes no lock. The images may cache
// pyramids while tracking, so a frame set must not be processed by two trackers at once.
class ImageFeatureTracker {
 public:
  virtual ~ImageFeatureTracker() = default;

  // Moves every record of `tracks` (index-aligned with `previousTracks`) from `previous` into
  // `input.frameSet`: view 0 from the previous slot-0 image, view 1 by a stereo match from the
  // new slot-0 image or, with `independentStereoOpticalFlow`, in time from the previous slot-1
  // image. `payload` (may be null) receives predictions and epipolar curves. Slot 0 must be set
  // in both frame sets, and slot 1 in `previous` too when set in the new one with independent
  // stereo flow (a missing image is a broken invariant); a slot-1 image with fewer than two frames
  // to track, or in a tracker made for one camera, throws std::out_of_range.
  virtual void track(const TrackerInput& input,
                     const std::shared_ptr<FrameSet>& previous,
                     const std::vector<Feature>& previousTracks,
                     std::vector<Feature>& tracks,
                     api::FrameVisualizationData* payload) = 0;

  // Replaces `newFeatures` with the corners of the slot-0 image (records with id -1 in camera 0),
  // at least `maskRadius` pixels from the view-0 pixels of the tracked records of
  // `existingTracks`, each matched into the slot-1 image when there is one. Not shuffled.
  // `wanted` is how many records the caller takes: the first stereo ones (both views tracked),
  // then, while it has fewer, the first of the others. Without a payload, the list may end early
  // where that choice is already settled: once it holds `wanted` stereo records, or, without a
  // slot-1 image, `wanted` records.
  virtual void detect(const TrackerInput& input,
                      const std::vector<Feature>& existingTracks,
                      std::vector<Feature>& newFeatures,
                      int maskRadius,
                      std::size_t wanted,
                      api::FrameVisualizationData* payload) = 0;

  // `cameraCount`: the number of frames to track of the first frame set (1 or 2). `parameters`
  // must outlive the tracker.
  static std::unique_ptr<ImageFeatureTracker> create(std::size_t cameraCount,
                                                     const TrackerSettings& parameters);
};

}  // namespace tracker
