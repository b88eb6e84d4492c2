#pragma once

#include "tracker/feature.hpp"

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct TrackerOpticalFlowParameters;
}

namespace tracker {

class ImagePyramid;

// Moves pixel positions from one image to another with pyramidal Lucas-Kanade on two prebuilt
// pyramids, with results equal to OpenCV's. Used by one thread at a time (its scratch lists, window
// buffers and parameter copy are reused).
class PyramidalOpticalFlow {
 public:
  virtual ~PyramidalOpticalFlow() = default;

  // Moves `previousPoints` (pixels of `previous`) into `next`, writing one position to
  // `nextPoints` and one status to `status` per point, in order: FLOW_RANGE when the position
  // lies outside the full-resolution image of `next`, else TRACKED when Lucas-Kanade found the
  // point, else FLOW. With `useInitialFlow` the search starts from `nextPoints`, which must then
  // hold one prediction per point. A positive `maxIterations` replaces `pyrLKMaxIter` for this
  // call, with the other parameters as they were at creation; otherwise the live `pyrLKWindowSize`,
  // `pyrLKMaxLevel`, `pyrLKMaxIter`, `pyrLKEpsilon` and `pyrLKMinEigThreshold` apply. Both
  // pyramids must be built for at least the window size in use (cv::Exception otherwise); a
  // `next` without levels throws std::out_of_range.
  virtual void track(const ImagePyramid& previous,
                     const ImagePyramid& next,
                     const std::vector<cv::Point2f>& previousPoints,
                     std::vector<cv::Point2f>& nextPoints,
                     std::vector<Feature::Status>& status,
                     bool useInitialFlow,
                     int maxIterations) = 0;

  // Keeps `parameters`, which must outlive the object, and a copy of it as it is now.
  static std::unique_ptr<PyramidalOpticalFlow> create(
      const odometry::TrackerOpticalFlowParameters& parameters);
};

}  // namespace tracker
