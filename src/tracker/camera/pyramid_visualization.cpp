#include "tracker/camera/pyramid_visualization.hpp"

#include "util/diagnostics.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>

namespace tracker {

namespace {

// A zero derivative shows as the grey 127; about 10.7 derivative units make one grey level, so
// the strongest edges saturate.
constexpr double kDerivativeScale = 0.09375;
constexpr double kDerivativeOffset = 127.0;

void drawDerivatives(const cv::Mat& derivatives, int firstLevelRows, cv::Mat& output) {
  cv::Mat region(
      output, cv::Rect(0, firstLevelRows - derivatives.rows, derivatives.cols, derivatives.rows));
  std::array<cv::Mat, 2> planes;
  cv::split(derivatives, planes.data());
  std::array<cv::Mat, 4> colors;
  colors[0] = cv::Mat(derivatives.size(), CV_8UC1, cv::Scalar(127));
  planes[0].convertTo(colors[1], CV_8U, kDerivativeScale, kDerivativeOffset);
  planes[1].convertTo(colors[2], CV_8U, kDerivativeScale, kDerivativeOffset);
  colors[3] = cv::Mat(derivatives.size(), CV_8UC1, cv::Scalar(255));
  cv::merge(colors.data(), static_cast<size_t>(output.channels()), region);
}

}  // namespace

void convertPyramidLevelsToColor(const std::vector<cv::Mat>& levels, cv::Mat& output) {
  if (levels.empty()) {
    return;
  }
  // Another output type would make OpenCV allocate new regions instead of drawing into it.
  QUILLMERE_CHECK(output.type() == CV_8UC3 || output.type() == CV_8UC4);
  output = cv::Scalar(0);
  const int firstLevelRows = levels.front().rows;
  // Only the second derivative image (of level 1) is drawn: level 0's would cover everything.
  int derivativesSeen = 0;
  for (const cv::Mat& level : levels) {
    cv::Mat region;
    switch (level.channels()) {
      case 1:
        region = cv::Mat(output, cv::Rect(0, 0, level.cols, level.rows));
        cv::cvtColor(
            level, region, output.channels() == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
        break;
      case 4:
        region = cv::Mat(output, cv::Rect(0, 0, level.cols, level.rows));
        level.copyTo(region);
        break;
      case 2:
        if (derivativesSeen == 1) {
          drawDerivatives(level, firstLevelRows, output);
        }
        ++derivativesSeen;
        break;
      default:
        break;
    }
  }
}

}  // namespace tracker
