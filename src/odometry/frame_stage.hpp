#pragma once

#include "tracker/binary_descriptor.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_settings.hpp"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <memory>
#include <vector>

namespace tracker {
struct FrameSet;
}

namespace odometry {

class DebugVisualizer;
class StateView;
struct OdometryRestParameters;
struct TrackerDetectorParameters;
struct TrackerFrontEndParameters;

// One frame set's tracker result.
struct TrackerOutput {
  std::vector<tracker::Feature> features;
  // Index-aligned with `features` for frame sets with 256-bit descriptors; empty otherwise.
  std::vector<tracker::FeatureDescriptors32> descriptors32;
  // The same for 512-bit descriptors.
  std::vector<tracker::FeatureDescriptors64> descriptors64;
  // The bearings of the tracks moved against the last frame set that moved, or too few tracks
  // were matched to tell.
  bool moving = true;
  // No motion for at least `visualStationarityThresholdSeconds`.
  bool visuallyStationary = false;
  // Seconds since the previous frame set this stage processed; 0 for the first.
  double frameInterval = 0.0;
};

// Track id → unit viewing ray (camera frame, single precision) of the tracks one camera saw.
using BearingMap = absl::flat_hash_map<int, std::array<float, 3>>;

// The visual-stationarity test, per frame to track (index-aligned lists): a track seen in both
// counts as matched, and as still when its ray turned by at most
// `visualStationarityAngleThresholdDegrees`. No motion needs at least `maxTracks` ·
// `visualStationarityMinMatchedRatio` matched tracks, of which at least `visualStationarityRatio`
// are still. Empty lists show motion. Computed in single precision, so the thresholds act at their
// float values.
bool bearingsShowMotion(const std::vector<BearingMap>& reference,
                        const std::vector<BearingMap>& current,
                        const TrackerFrontEndParameters& parameters,
                        const TrackerDetectorParameters& detector);

// Runs the feature tracker on every frame set the back end processes: the descriptor tracker for
// frame sets that carry descriptors, the visual tracker otherwise, each made when first needed
// and given a flow predictor built on the filter state. Then decides from the tracks' bearings
// whether the camera is visually still.
//
// Threads: the back end's processing thread only; no lock.
class FrameStage {
 public:
  virtual ~FrameStage() = default;

  // Fills `output` for `frameSet` (frame sets in time order). `view` is the state the flow
  // predictor reads; it is used only during the call.
  virtual void process(const StateView& view,
                       const std::shared_ptr<tracker::FrameSet>& frameSet,
                       TrackerOutput& output) = 0;

  // Ends the visual tracker's track `id`; nothing without a visual tracker.
  virtual void removeTrack(int id) = 0;

  // Hands the observer (may be null; not owned, must outlive its use) to the trackers, now and
  // when they are made.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;

  // No tracker is made yet. The record `tracker` refers to and `rest` must outlive the stage;
  // their keys are read at each call.
  static std::unique_ptr<FrameStage> create(const tracker::TrackerSettings& tracker,
                                            const OdometryRestParameters& rest);
};

}  // namespace odometry
