#pragma once

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

// Moves freshly detected corners to sub-pixel accuracy (cv::cornerSubPix). Used by one thread at
// a time.
class SubpixelRefiner {
 public:
  virtual ~SubpixelRefiner() = default;

  // Refines `points` in place against `image` (8-bit, one channel) with the half window
  // `subPixWindowSize`, at most `subPixMaxIter` iterations and `subPixEpsilon`, all read now. A
  // corner that refinement would move outside the image keeps its position; none is removed or
  // reordered. OpenCV rejects an empty image or a window that does not fit with cv::Exception.
  virtual void refine(const cv::Mat& image, std::vector<cv::Point2f>& points) = 0;

  // `parameters` must outlive the refiner.
  static std::unique_ptr<SubpixelRefiner> create(const odometry::TrackerParameters& parameters);
};

}  // namespace tracker
