#pragma once

#include <vector>

namespace tracker {
struct Feature;
struct Frame;
struct FrameSet;
}  // namespace tracker

namespace odometry {

// A frame set as the tracker left it, for the steps of the back end that work on it. The
// referenced objects must outlive the record.
struct TrackedFrameSet {
  const tracker::FrameSet& frameSet;
  // The frames the tracker worked on, camera index = position.
  const std::vector<tracker::Frame*>& frames;
  const std::vector<tracker::Feature>& tracks;
};

}  // namespace odometry
