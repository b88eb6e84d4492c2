#pragma once

#include "tracker/binary_descriptor.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/tracker_input.hpp"
#include "tracker/tracker_settings.hpp"

#include <memory>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace odometry {
class DebugVisualizer;
}  // namespace odometry

namespace tracker {

struct Frame;

// What the descriptor tracker reports for one frame set: the tracks and, index-aligned with them,
// the descriptors of their views in the list of the frame set's descriptor width (the other list
// stays empty).
struct TrackerOutput {
  std::vector<Feature> features;
  std::vector<FeatureDescriptors32> descriptors32;
  std::vector<FeatureDescriptors64> descriptors64;
};

// Tracks frame sets whose frames carry keypoints with binary descriptors instead of running
// corner detection and optical flow. Per frame set it continues tracks within each camera by
// descriptor matching, opens a track for every keypoint of the previous frame set left without
// one, gives tracks a stereo view in overlapping cameras, rejects outliers by RANSAC, limits the
// number of tracks (`maxDescriptorKeyPoints`) and the share of single-view ones
// (`monoTracksMaxRatio`), and forgets tracks not seen for more than `cameraTrailLength` frame
// sets. Random choices (stereo pair order, which equally old tracks are culled) come from an
// engine seeded with `rngSeed`, so a seed and an input repeat exactly.
//
// A track is first reported in the second frame set that sees it (age 1 when not matched again
// then, else 2) and then in every frame set that updates it; track ids start at 1 and are never
// reused. Used by the odometry frame stage on its processing thread only; takes no lock.
class DescriptorTracker {
 public:
  virtual ~DescriptorTracker() = default;

  // Tracks `frames` (the frame set's descriptor frames, linked to its configuration, each with a
  // camera; positions in this list are the camera positions of the frame pairs and of the
  // records' `cameras`) and replaces `output`'s lists. `predict` gives every matching pass its
  // predictions and must be callable (std::bad_function_call otherwise); `frameIndex` is the
  // frame set's running index, written into the records it updates. `visualization` (may be
  // null) receives predictions, epipolar curves and the outlier stage's lists as the `save...`
  // keys ask. Keypoints whose pixel is not finite or lies outside their frame's image are
  // dropped (the first time with a warning), as are those the camera cannot unproject; a
  // `descriptorTrackerActiveFrameCount` beyond the number of frames counts as all of them (the
  // first time with a warning). Exceptions of the prediction or the outlier stage propagate.
  virtual void track(const std::vector<Frame*>& frames,
                     const PredictionFunction& predict,
                     int frameIndex,
                     TrackerOutput& output,
                     api::FrameVisualizationData* visualization,
                     double time) = 0;

  // The observer that receives the tracks seen in each frame set when `analyzeTracker` is set;
  // null for none. Not owned: it must outlive its use.
  virtual void setDebugVisualizer(odometry::DebugVisualizer* visualizer) = 0;

  // A tracker for `kind`'s descriptors (fatal "Unknown FrameDescriptorKind." for any other than
  // 256 or 512 bits). `framePairs` (overlapping cameras by position in the frames to track) is
  // kept by reference and must outlive the tracker without changing its length; `parameters`
  // must outlive it too and is read at each frame set, except `rngSeed`, read now.
  static std::unique_ptr<DescriptorTracker> create(FrameDescriptorKind kind,
                                                   const std::vector<FramePairIndex>& framePairs,
                                                   const TrackerSettings& parameters);
};

}  // namespace tracker
