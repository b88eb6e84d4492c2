#pragma once

#include "slam/slam_result.hpp"

#include <absl/container/flat_hash_map.h>

#include <vector>

namespace tracker {
struct Feature;
struct Frame;
}  // namespace tracker

namespace odometry {

// One frame as `VisualUpdate::update` reads it. The referenced objects must outlive the call.
struct VisualUpdateFrame {
  // The frame set's frames to track, camera index = position; frame 0 must exist.
  const std::vector<tracker::Frame*>& frames;
  const std::vector<tracker::Feature>& tracks;
  // The map points of the last applied SLAM result, positions in odometry coordinates, indexed by
  // the values of `slamTrackIndex` (track id → index).
  const std::vector<slam::SlamResult::MapPoint>& slamPoints;
  const absl::flat_hash_map<int, int>& slamTrackIndex;
  // A frame chosen for a full update; on other frames only map-point tracks are updated, always
  // batched.
  bool fullFrame;
  // The filter tracks, which allows promotions into the hybrid map.
  bool isTracking;
};

}  // namespace odometry
