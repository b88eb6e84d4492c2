#pragma once

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct TrackerOpticalFlowParameters;
}

namespace tracker {

// Moves freshly detected corners to sub-pixel accuracy with OpenCV's corner refinement (the point
// to which every window pixel's offset is orthogonal to its gradient, in the Gaussian-weighted
// least-squares sense), with results equal to cv::cornerSubPix's without a dead zone. Used by one
// thread at a time.
class SubpixelRefiner {
 public:
  virtual ~SubpixelRefiner() = default;

  // Refines `points` in place against `image` (8-bit, one channel) with the half window
  // `subPixWindowSize`, at most `subPixMaxIter` iterations and `subPixEpsilon`, all read now. A
  // corner that refinement would move outside the image keeps its position; none is removed or
  // reordered. An image that is not 8-bit with one channel, or too small for the window (an empty
  // one), throws cv::Exception, as cv::cornerSubPix does.
  virtual void refine(const cv::Mat& image, std::vector<cv::Point2f>& points) = 0;

  // `parameters` must outlive the refiner.
  static std::unique_ptr<SubpixelRefiner> create(
      const odometry::TrackerOpticalFlowParameters& parameters);
};

}  // namespace tracker
