#include "tracker/fast_corners.hpp"

#include "tracker/test_images.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <string>
#include <vector>

namespace {

// cv::FAST over the whole picture, keeping the corners inside `box` that `mask` allows.
std::vector<cv::KeyPoint> openCvCorners(const cv::Mat& image,
                                        const cv::Mat& mask,
                                        const cv::Rect& box,
                                        int threshold) {
  std::vector<cv::KeyPoint> all;
  cv::FAST(image, all, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
  std::vector<cv::KeyPoint> kept;
  for (const cv::KeyPoint& corner : all) {
    const cv::Point pixel(static_cast<int>(corner.pt.x), static_cast<int>(corner.pt.y));
    if (box.contains(pixel) && mask.at<uchar>(pixel) != 0) kept.push_back(corner);
  }
  return kept;
}

void expectSameCorners(const std::vector<cv::KeyPoint>& found,
                       const std::vector<cv::KeyPoint>& expected) {
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].pt, expected[i].pt);
    EXPECT_EQ(found[i].response, expected[i].response);
    EXPECT_EQ(found[i].size, expected[i].size);
    EXPECT_EQ(found[i].angle, expected[i].angle);
    EXPECT_EQ(found[i].octave, expected[i].octave);
    EXPECT_EQ(found[i].class_id, expected[i].class_id);
  }
}

cv::Mat uniformNoise(int width, int height, std::uint64_t seed) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Black and white squares of `side` pixels: grey levels at both ends of the scale, where the
// centre's bounds saturate, and many equal scores side by side.
cv::Mat checkerboard(int width, int height, int side) {
  cv::Mat image(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.at<uchar>(y, x) = ((x / side + y / side) % 2) * 255;
  }
  return image;
}

// Allowed squares of 5 x 5 on a grid of 9 pixels and a few scattered pixels: corners next to
// cleared pixels, whose scores still suppress them.
cv::Mat patchyMask(int width, int height) {
  cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < height; y += 9) {
    for (int x = 0; x < width; x += 9) {
      mask(cv::Rect(x, y, 5, 5) & cv::Rect(0, 0, width, height)).setTo(255);
    }
  }
  cv::RNG rng(3);
  for (int i = 0; i < width * height / 50; ++i) {
    mask.at<uchar>(rng.uniform(0, height), rng.uniform(0, width)) = 1;
  }
  return mask;
}

// The corners, scores and order of cv::FAST with suppression, over pictures of smooth and coarse
// texture, outlines, saturated squares and flat grey, at thresholds from 0 to past 255, in
// pictures too narrow for a group of pixels, in a picture that is part of a larger one, under
// masks and boxes that cut through corners' neighbourhoods.
TEST(FastCorners, FindsWhatOpenCvFastFindsWhereTheMaskAllows) {
  const cv::Mat wide = test_images::noiseTexture(200, 150, 0.0, 0.0, 5, 1.0);
  struct Case {
    std::string name;
    cv::Mat image;
  };
  const Case images[] = {
      {"smooth texture", test_images::noiseTexture(160, 120)},
      {"fine texture", test_images::noiseTexture(160, 120, 0.0, 0.0, 2, 0.5)},
      {"uniform noise", uniformNoise(97, 61, 4)},
      {"shapes", test_images::shapesScene(160, 120)},
      {"checkerboard", checkerboard(90, 70, 4)},
      {"flat", cv::Mat(40, 50, CV_8UC1, cv::Scalar(77))},
      {"narrow", uniformNoise(20, 40, 6)},
      {"narrowest", uniformNoise(7, 9, 7)},
      {"part of a larger picture", wide(cv::Rect(13, 7, 150, 111))},
  };
  const int thresholds[] = {0, 1, 10, 40, 120, 254, 255};
  // Corners compared: the table must not come down to empty lists.
  std::size_t compared = 0;
  for (const Case& c : images) {
    SCOPED_TRACE(c.name);
    const int width = c.image.cols;
    const int height = c.image.rows;
    const cv::Mat everywhere(height, width, CV_8UC1, cv::Scalar(1));
    const cv::Mat patchy = patchyMask(width, height);
    struct Area {
      const char* name;
      const cv::Mat& mask;
      cv::Rect box;
    };
    const Area areas[] = {
        {"whole picture", everywhere, cv::Rect(0, 0, width, height)},
        {"patches", patchy, cv::Rect(0, 0, width, height)},
        {"box inside", everywhere, cv::Rect(width / 4, height / 3, width / 3 + 1, height / 4 + 2)},
        {"box past the edges", patchy, cv::Rect(-5, height / 2, width + 10, height)},
    };
    for (const Area& area : areas) {
      SCOPED_TRACE(area.name);
      for (int threshold : thresholds) {
        SCOPED_TRACE(threshold);
        tracker::FastCorners fast;
        std::vector<cv::KeyPoint> found = {cv::KeyPoint(1.0f, 1.0f, 1.0f)};
        fast.find(c.image, area.mask, area.box, threshold, found);
        ASSERT_FALSE(found.empty());
        found.erase(found.begin());  // appended after what was there
        const std::vector<cv::KeyPoint> expected = openCvCorners(
            c.image, area.mask, area.box & cv::Rect(0, 0, width, height), threshold);
        expectSameCorners(found, expected);
        compared += expected.size();
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}

}  // namespace
