/*
 * Tests the conversion of OpenCV images to grey and to RGB on single pixels, so that a wrong
 * channel order or a lost channel shows directly in the value. The last test covers the channel
 * count looked up per colour format.
 */
#include "util/image_conversion.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

// One pixel of pure red (in the source's channel order) gives the luma of red; a blue-first
// source read red-first would give the luma of blue instead. Unreadable layouts are refused and
// leave the target alone.
TEST(ConvertToGray, ReadsTheChannelOrderItIsTold) {
  struct Case {
    const char* name;
    cv::Mat source;
    bool blueFirst;
    int expected;  // -1: refused
  };
  // Red weighs 0.299 in the luma, and 0.299 · 255 = 76.2 gives 76; blue weighs 0.114 and would
  // give 29. The alpha of 9 must not count, and 16-bit grey keeps its 1000 unscaled.
  const Case cases[] = {
      {"grey", cv::Mat(1, 1, CV_8UC1, cv::Scalar(200)), false, 200},
      {"red first", cv::Mat(1, 1, CV_8UC3, cv::Scalar(255, 0, 0)), false, 76},
      {"blue first", cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 255)), true, 76},
      {"red first with alpha", cv::Mat(1, 1, CV_8UC4, cv::Scalar(255, 0, 0, 9)), false, 76},
      {"16-bit grey", cv::Mat(1, 1, CV_16UC1, cv::Scalar(1000)), false, 1000},
      {"two channels", cv::Mat(1, 1, CV_8UC2, cv::Scalar(1, 2)), false, -1},
      {"signed bytes", cv::Mat(1, 1, CV_8SC1, cv::Scalar(1)), false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects 7, so it reveals both a write on refusal and a missing write on success.
    cv::Mat grey(1, 1, CV_8UC1, cv::Scalar(7));
    const bool converted = util::convertToGray(c.source, grey, c.blueFirst);
    EXPECT_EQ(converted, c.expected >= 0);
    if (!converted) {
      EXPECT_EQ(grey.at<std::uint8_t>(0, 0), 7);
    } else if (grey.depth() == CV_16U) {
      EXPECT_EQ(grey.at<std::uint16_t>(0, 0), c.expected);
    } else {
      EXPECT_EQ(grey.at<std::uint8_t>(0, 0), c.expected);
    }
  }
}

TEST(ConvertToRgb, SpreadsGreyAndReordersBlueFirst) {
  cv::Mat rgb;
  ASSERT_TRUE(util::convertToRgb(cv::Mat(1, 1, CV_8UC1, cv::Scalar(9)), rgb, false));
  EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
  ASSERT_TRUE(util::convertToRgb(cv::Mat(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4)), rgb, true));
  // Read blue first, (1, 2, 3, 4) becomes (3, 2, 1): the order is reversed and alpha is dropped.
  EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
  EXPECT_FALSE(util::convertToRgb(cv::Mat(1, 1, CV_16UC3), rgb, false));
}

TEST(EightBitChannels, CountsOnlyEightBitColourFormats) {
  using quillmere::ColorFormat;
  EXPECT_EQ(util::eightBitChannels(ColorFormat::GRAY), 1);
  EXPECT_EQ(util::eightBitChannels(ColorFormat::BGR), 3);
  EXPECT_EQ(util::eightBitChannels(ColorFormat::RGBA), 4);
  EXPECT_EQ(util::eightBitChannels(ColorFormat::GRAY16), 0);
  EXPECT_EQ(util::eightBitChannels(ColorFormat::NONE), 0);
}
