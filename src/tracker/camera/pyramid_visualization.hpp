#pragma once

#include <vector>

namespace cv {
class Mat;
}

namespace tracker {

// Draws an optical-flow pyramid, as cv::buildOpticalFlowPyramid makes it with derivatives (grey
// levels alternating with their two-channel 16-bit derivatives), into `output` for display: the
// levels nested in the top-left corner, each smaller one over the larger, and the derivatives of
// level 1 at the bottom left (x in channel 1, y in channel 2, zero showing as 127). Four-channel
// levels are copied, three-channel ones skipped. `output` is 8-bit with 3 (BGR) or 4 (BGRA)
// channels and at least as large as the first level; it is cleared first, unless `levels` is
// empty, which leaves it alone.
void convertPyramidLevelsToColor(const std::vector<cv::Mat>& levels, cv::Mat& output);

}  // namespace tracker
