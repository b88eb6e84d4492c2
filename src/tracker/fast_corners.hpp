#pragma once

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace tracker {

// FAST-9 corners (16-pixel circle) with cv::FAST's scores and 3 x 3 non-maximum suppression,
// looking only where a mask allows: its corners are those that cv::FAST(image, corners,
// threshold, true, TYPE_9_16) over the whole picture, filtered by the mask, gives in the same
// place. Keeps its score rows between calls; used by one thread at a time.
class FastCorners {
 public:
  // Appends the corners at the non-zero pixels of `mask` (8-bit, the image's size) inside `box`,
  // in raster order, as cv::FAST makes them: size 7, angle -1, the score as the response.
  // `image` is 8-bit single-channel; `threshold` lies in [0, 255]. Other input throws
  // cv::Exception.
  void find(const cv::Mat& image,
            const cv::Mat& mask,
            const cv::Rect& box,
            int threshold,
            std::vector<cv::KeyPoint>& corners);

 private:
  // The scores of the pixels next to the searched ones, 0 where there is no corner, with a
  // column and row of zeros around.
  std::vector<std::uint8_t> scores_;
  // Per column of a row, the allowed pixels of it and of the rows beside it OR'ed.
  std::vector<std::uint8_t> near_;
  // The corners at allowed pixels, before the suppression.
  std::vector<cv::Point> candidates_;
};

}  // namespace tracker
