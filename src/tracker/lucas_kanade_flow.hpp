#pragma once

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace tracker {

// How one Lucas-Kanade call searches.
struct LucasKanadeSettings {
  // Side of the square window, in pixels.
  int window = 0;
  // The coarsest level searched; lowered to what both pyramids have.
  int maxLevel = 0;
  // Per level; clamped to [0, 100].
  int maxIterations = 0;
  // A step of at most this length (clamped to [0, 10] pixels) ends a level's search.
  double epsilon = 0.0;
  // Windows whose smallest gradient eigenvalue, divided by the window's area, stays below this
  // are not searched.
  double minEigThreshold = 0.0;
  // Start from the given next points instead of the previous ones.
  bool useInitialFlow = false;
};

// Pyramidal Lucas-Kanade flow with results equal to cv::calcOpticalFlowPyrLK's without an error
// output: the same fixed-point window sampling, stopping rules and border handling, operation for
// operation. Keeps its window buffers between calls; used by one thread at a time.
class LucasKanadeFlow {
 public:
  virtual ~LucasKanadeFlow() = default;

  // Moves `previousPoints` (full-resolution pixels of `previous`) into `next`. Both are level
  // lists as cv::buildOpticalFlowPyramid makes them: `previous` with derivatives, each level
  // padded by at least the window (8-bit single-channel images, CV_16SC2 derivatives). Writes one
  // position to `nextPoints` and one flag to `found` per point, as OpenCV does; with
  // `useInitialFlow`, `nextPoints` must hold one start per point. Inputs OpenCV refuses (a window
  // below 3, a negative level, levels of different sizes, missing padding or derivatives) throw
  // cv::Exception.
  virtual void track(const std::vector<cv::Mat>& previous,
                     const std::vector<cv::Mat>& next,
                     const std::vector<cv::Point2f>& previousPoints,
                     std::vector<cv::Point2f>& nextPoints,
                     std::vector<unsigned char>& found,
                     const LucasKanadeSettings& settings) = 0;

  static std::unique_ptr<LucasKanadeFlow> create();
};

}  // namespace tracker
