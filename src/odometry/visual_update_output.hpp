#pragma once

#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace odometry {

struct VisualUpdatePoint;
struct VisualUpdateStats;

// Where `VisualUpdate::update` leaves one frame's results. The referenced objects must outlive the
// call.
struct VisualUpdateOutput {
  // Refilled with the frame's points (triangulated, hybrid-map, SLAM, or rejected by the test) of
  // tracks in camera 0.
  std::vector<VisualUpdatePoint>& points;
  // Reset and filled.
  VisualUpdateStats& stats;
  // Receives one record per examined track; may be null.
  api::FrameVisualizationData* visualization;
};

}  // namespace odometry
