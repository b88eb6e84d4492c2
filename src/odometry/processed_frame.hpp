#pragma once

#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

struct SyncedSample;
struct TrackerOutput;

// A frame as the back end has processed it, after the trail augmentation, for the SLAM side. The
// referenced objects must outlive the record.
struct ProcessedFrame {
  // The step's sample, holding the frame set and the lidar scans.
  const SyncedSample& sample;
  // The frame set's frames to track (not empty), camera index = position.
  const std::vector<tracker::Frame*>& framesToTrack;
  const TrackerOutput& frameStageOutput;
  // The estimator's output status (2 tracking).
  int trackingStatus;
  // The camera moved to this frame (or, off the visual-update cadence, the previous frame became a
  // SLAM candidate).
  bool moving;
};

}  // namespace odometry
