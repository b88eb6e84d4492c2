#pragma once

#include "tracker/tracker_settings.hpp"

#include <memory>
#include <vector>

namespace tracker {

struct Frame;

// Gives the first frame of a rectified stereo pair a dense depth frame from the block matcher's
// disparities, converted to points on demand. Called on the odometry thread only.
class StereoDepthEstimator {
 public:
  virtual ~StereoDepthEstimator() = default;

  // `frames` starts with the pair's first and second frame. Sets frames[0]->depthFrame (from the
  // pool "depth frame", holding 100 is fatal) unless there are fewer than two frames, frames[0]
  // already has a depth frame, either frame lacks its image or frames[0] carries no
  // disparity-to-depth matrix (the pair is not rectified); then nothing happens. The frames must be
  // linked to their configuration. The matcher is set up for the first pair's size and matrix.
  virtual void process(const std::vector<Frame*>& frames) = 0;

  // `parameters` must outlive the estimator and its depth frames, which must not be queried once
  // the estimator is gone. Throws std::runtime_error when
  // `stereoPointCloudStride` is 0.
  static std::unique_ptr<StereoDepthEstimator> create(const TrackerSettings& parameters);
};

}  // namespace tracker
