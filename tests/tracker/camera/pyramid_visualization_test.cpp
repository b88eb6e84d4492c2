#include "tracker/camera/pyramid_visualization.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

cv::Mat grey(int width, int height, uchar value) {
  return cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
}

cv::Mat derivatives(int width, int height, short dx, short dy) {
  return cv::Mat(height, width, CV_16SC2, cv::Scalar(dx, dy));
}

// The first `channels` of a 4-channel colour, for outputs with 3 or 4 channels.
cv::Scalar pixelAt(const cv::Mat& image, int x, int y) {
  if (image.channels() == 4) {
    const cv::Vec4b p = image.at<cv::Vec4b>(y, x);
    return cv::Scalar(p[0], p[1], p[2], p[3]);
  }
  const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
  return cv::Scalar(p[0], p[1], p[2], 0);
}

cv::Scalar expected(int channels, double b, double g, double r, double a) {
  return cv::Scalar(b, g, r, channels == 4 ? a : 0);
}

}  // namespace

// A single grey level fills its corner in every channel (alpha opaque) and clears the rest,
// including whatever the output held before.
TEST(ConvertPyramidLevelsToColor, DrawsOneLevelInTheCornerAndClearsTheRest) {
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    cv::Mat output(48, 64, CV_8UC(channels), cv::Scalar::all(99));
    tracker::convertPyramidLevelsToColor({grey(40, 30, 200)}, output);
    EXPECT_EQ(pixelAt(output, 0, 0), expected(channels, 200, 200, 200, 255));
    EXPECT_EQ(pixelAt(output, 39, 29), expected(channels, 200, 200, 200, 255));
    EXPECT_EQ(pixelAt(output, 40, 0), expected(channels, 0, 0, 0, 0));
    EXPECT_EQ(pixelAt(output, 0, 30), expected(channels, 0, 0, 0, 0));
  }
}

// [level 0, derivatives 0, level 1, derivatives 1]: level 1 lies over level 0's corner, level 1's
// derivatives are drawn at the bottom left (0.09375 v + 127 per channel), level 0's not at all.
TEST(ConvertPyramidLevelsToColor, NestsLevelsAndDrawsOnlyTheSecondDerivatives) {
  const std::vector<cv::Mat> levels = {grey(64, 48, 10),
                                       derivatives(64, 48, 1000, -1000),
                                       grey(32, 24, 20),
                                       derivatives(32, 24, 100, -200)};
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    cv::Mat output(48, 64, CV_8UC(channels));
    tracker::convertPyramidLevelsToColor(levels, output);
    EXPECT_EQ(pixelAt(output, 5, 5), expected(channels, 20, 20, 20, 255));
    EXPECT_EQ(pixelAt(output, 40, 5), expected(channels, 10, 10, 10, 255));
    EXPECT_EQ(pixelAt(output, 40, 40), expected(channels, 10, 10, 10, 255));
    // 0.09375 * 100 + 127 = 136.4, 0.09375 * -200 + 127 = 108.25.
    EXPECT_EQ(pixelAt(output, 5, 24), expected(channels, 127, 136, 108, 255));
    EXPECT_EQ(pixelAt(output, 31, 47), expected(channels, 127, 136, 108, 255));
  }
}

TEST(ConvertPyramidLevelsToColor, ShowsAZeroDerivativeAsMidGrey) {
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    cv::Mat output(48, 64, CV_8UC(channels));
    tracker::convertPyramidLevelsToColor(
        {grey(64, 48, 0), derivatives(64, 48, 0, 0), grey(32, 24, 0), derivatives(32, 24, 0, 0)},
        output);
    EXPECT_EQ(pixelAt(output, 10, 40), expected(channels, 127, 127, 127, 255));
  }
}

TEST(ConvertPyramidLevelsToColor, LeavesTheOutputAloneWithoutLevels) {
  cv::Mat output(4, 4, CV_8UC4, cv::Scalar::all(99));
  tracker::convertPyramidLevelsToColor({}, output);
  EXPECT_EQ(cv::countNonZero(output.reshape(1) != 99), 0);
}
