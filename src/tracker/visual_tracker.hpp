#pragma once

#include "tracker/feature.hpp"
#include "tracker/tracker_settings.hpp"

#include <memory>
#include <vector>

namespace odometry {
class DebugVisualizer;
}  // namespace odometry

namespace tracker {

struct TrackerInput;

// Turns the stream of frame sets into feature tracks for the odometry. Each call follows the
// previous frame set's tracks into the new one, rejects outliers, ends tracks that left the
// detection region, fall in a masked rectangle, crowd another track or exceed the mono-track
// quota, reports the survivors, and tops the track list up to `maxTracks` with new corners. The
// image work is done by an optical-flow tracker (frames with bitmaps) or an image feature tracker
// (tracker images in the frame set's slots), chosen from the first frame set and kept.
//
// Track ids start at 1 and are never reused. A new track is first reported one frame set after
// its detection, with age 1; ages stop at `cameraTrailLength`.
//
// Used by the odometry frame stage on the processing thread only; takes no lock.
class VisualTracker {
 public:
  virtual ~VisualTracker() = default;

  // Tracks `input.frameSet` and replaces `output` with the tracks that survive in it. The first
  // frame set with tracked frames or tracker images only starts the tracker (nothing is output);
  // one with neither before that is ignored. Throws std::out_of_range when a later frame set has
  // no frame to track or a track's camera is not among its frames, std::bad_function_call when
  // `predictOpticalFlow` is set and the optical-flow tracker has no callable prediction; then the
  // call stops part-way. `input.framePairs` must be set and, like the rest of the input, is kept
  // only for the call, except that the optical-flow tracker keeps the first call's pair list.
  virtual void process(const TrackerInput& input, std::vector<Feature>& output) = 0;

  // Ends track `id` at the start of the next call that has a previous frame set; an unknown id
  // changes nothing.
  virtual void removeTrack(int id) = 0;

  // The observer that receives the tracker's features when `analyzeTracker` is set; null for
  // none. Not owned: it must outlive its use.
  virtual void setDebugVisualizer(odometry::DebugVisualizer* visualizer) = 0;

  // `parameters` must outlive the tracker; most keys are read at each call. A negative
  // `maxTracks` throws std::length_error.
  static std::unique_ptr<VisualTracker> create(const TrackerSettings& parameters);

  // Throws std::runtime_error, naming the key and what it takes, for settings a session cannot
  // track with: `maxTracks` below 1 (nothing would ever be tracked), `pyrLKWindowSize` below 3,
  // `subPixWindowSize` below 1, a `fastThreshold` outside 0 to 255, a `featureDetector` other than
  // FAST or GFTT. The odometry calls it while the session is built, as the tracker itself is made
  // at the first frame.
  static void checkParameters(const TrackerSettings& parameters);
};

}  // namespace tracker
