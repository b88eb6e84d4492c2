#include "tracker/camera/disparity_estimator.hpp"

#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// A rectified pair with focal length 500 px, baseline 0.1 m and principal point (cx, cy): the
// matrix stereoRectify returns, so that depth = f b / d.
constexpr double kFocalLength = 500.0;
constexpr double kBaseline = 0.1;

Eigen::Matrix4d disparityToDepth(double cx, double cy) {
  Eigen::Matrix4d q;
  q << 1.0, 0.0, 0.0, -cx, 0.0, 1.0, 0.0, -cy, 0.0, 0.0, 0.0, kFocalLength, 0.0, 0.0,
      1.0 / kBaseline, 0.0;
  return q;
}

// A disparity image of the given size with every raw value (16 per pixel) set to `raw`.
std::unique_ptr<util::Bitmap> disparityImage(int width, int height, int16_t raw) {
  std::unique_ptr<util::Bitmap> image =
      util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::INT16);
  image->asMat().setTo(cv::Scalar(raw));
  return image;
}

cv::Vec4b colorAt(const util::Bitmap& image, int x, int y) {
  return image.asMat().at<cv::Vec4b>(y, x);
}

}  // namespace

// The matcher searches one tenth of the width, rounded up to a multiple of 32; the count shows in
// the disparity colours, which reach full brightness in channel 2 at a third of it.
TEST(DisparityEstimator, SearchesATenthOfTheWidthInStepsOf32) {
  struct Case {
    int width;
    int disparityCount;
  };
  const Case cases[] = {{320, 32}, {640, 64}, {641, 96}, {1280, 128}, {1920, 192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::unique_ptr<tracker::DisparityEstimator> estimator =
        tracker::DisparityEstimator::create(c.width, 2, disparityToDepth(c.width / 2.0, 1.0));
    const auto disparity = disparityImage(c.width, 2, 10 * 16);
    const auto output = estimator->createVisualizationImage();
    estimator->visualizeDisparity(*disparity, *output);
    const float third = c.disparityCount / 3.0f;
    EXPECT_EQ(colorAt(*output, 0, 0),
              cv::Vec4b(static_cast<uint8_t>(2550.0f / (3.0f * third)),
                        static_cast<uint8_t>(2550.0f / (2.0f * third)),
                        static_cast<uint8_t>(2550.0f / third),
                        255));
  }
}

// Disparities below one pixel (raw below 16) and pixels outside the image have no point; at one
// pixel and above the point is Q (x, y, d, 1) dehomogenised.
TEST(DisparityEstimator, GivesPointsOnlyForDisparitiesOfOnePixelOrMore) {
  const int width = 64;
  const int height = 48;
  const double cx = 31.5;
  const double cy = 23.5;
  const std::unique_ptr<tracker::DisparityEstimator> estimator =
      tracker::DisparityEstimator::create(width, height, disparityToDepth(cx, cy));
  struct Case {
    const char* name;
    int16_t raw;
    int x;
    int y;
    float expectedDistance;  // -1: no point
  };
  const auto depth = [](double d) { return static_cast<float>(kFocalLength * kBaseline / d); };
  const Case cases[] = {
      {"invalid", -16, 10, 10, -1.0f},
      {"zero", 0, 10, 10, -1.0f},
      {"below one pixel", 15, 10, 10, -1.0f},
      {"one pixel", 16, 31, 23, 0.0f},
      {"20 pixels", 20 * 16, 31, 23, 0.0f},
      {"left of the image", 20 * 16, -1, 10, -1.0f},
      {"right of the image", 20 * 16, width, 10, -1.0f},
      {"below the image", 20 * 16, 10, height, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto disparity = disparityImage(width, height, c.raw);
    Eigen::Vector3f point(-7.0f, -7.0f, -7.0f);
    const float squaredDistance = estimator->getPointAt(*disparity, c.x, c.y, point);
    const float distance = estimator->getDistanceAt(*disparity, c.x, c.y);
    if (c.expectedDistance < 0.0f) {
      EXPECT_EQ(squaredDistance, -1.0f);
      EXPECT_EQ(distance, -1.0f);
      EXPECT_EQ(point, Eigen::Vector3f(-7.0f, -7.0f, -7.0f));
      continue;
    }
    const double d = c.raw / 16.0;
    const Eigen::Vector3f expected(
        (c.x - cx) * kBaseline / d, (c.y - cy) * kBaseline / d, depth(d));
    EXPECT_TRUE(point.isApprox(expected, 1e-6f)) << point.transpose();
    EXPECT_NEAR(squaredDistance, expected.squaredNorm(), 1e-4f * expected.squaredNorm());
    EXPECT_NEAR(distance, expected.norm(), 1e-5f * expected.norm());
  }
}

TEST(DisparityEstimator, PaintsDisparitiesAndDepthsByRange) {
  const int width = 640;  // 64 disparities: channel 2 saturates at 21.3 pixels
  const int height = 2;
  const double cx = 319.5;
  const double cy = 0.5;
  const std::unique_ptr<tracker::DisparityEstimator> estimator =
      tracker::DisparityEstimator::create(width, height, disparityToDepth(cx, cy));
  const cv::Vec4b grey(170, 170, 170, 255);
  const cv::Vec4b belowOne(0, 0, 255, 255);
  struct Case {
    const char* name;
    int16_t raw;
    cv::Vec4b disparityColor;
    cv::Vec4b depthColor;
  };
  const Case cases[] = {
      // Depth 50 / d: d = -1 px gives a negative depth, d = 0 an infinite one.
      {"invalid", -16, grey, grey},
      {"zero", 0, grey, cv::Vec4b(255, 255, 255, 255)},
      // 0.5 px: 100 m away.
      {"half a pixel", 8, belowOne, cv::Vec4b(255, 255, 255, 255)},
      // 10 px: 5 m, C = 1275 -> 31, 47, 95.
      {"ten pixels", 160, cv::Vec4b(39, 59, 119, 255), cv::Vec4b(31, 47, 95, 255)},
      // 100 px: 0.5 m.
      {"a hundred pixels", 1600, cv::Vec4b(255, 255, 255, 255), belowOne},
  };
  const auto output = estimator->createVisualizationImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto disparity = disparityImage(width, height, c.raw);
    estimator->visualizeDisparity(*disparity, *output);
    EXPECT_EQ(colorAt(*output, 0, 0), c.disparityColor);
    EXPECT_EQ(colorAt(*output, width - 1, height - 1), c.disparityColor);
    // Depth does not depend on the pixel with this Q.
    estimator->visualizeDepth(*disparity, *output);
    EXPECT_EQ(colorAt(*output, 0, 0), c.depthColor);
    EXPECT_EQ(colorAt(*output, width - 1, height - 1), c.depthColor);
  }
}

// A textured pair whose right image is the left one moved 8 pixels to the left: the matcher must
// find 8 pixels (raw 128) wherever it finds anything.
TEST(DisparityEstimator, FindsTheShiftOfATexturedPair) {
  const int width = 160;
  const int height = 120;
  const int shift = 8;
  cv::Mat wide(height, width + shift, CV_8UC1);
  cv::RNG random(42);
  cv::Mat coarse(height / 4, (width + shift) / 4, CV_8UC1);
  random.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::resize(coarse, wide, wide.size(), 0, 0, cv::INTER_NEAREST);
  const std::unique_ptr<util::Bitmap> left =
      util::Bitmap::fromOpenCV(wide(cv::Rect(0, 0, width, height)).clone());
  const std::unique_ptr<util::Bitmap> right =
      util::Bitmap::fromOpenCV(wide(cv::Rect(shift, 0, width, height)).clone());
  const std::unique_ptr<tracker::DisparityEstimator> estimator =
      tracker::DisparityEstimator::create(width, height, disparityToDepth(79.5, 59.5));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);  // the second run reuses the matcher
    const std::shared_ptr<util::Bitmap> disparity = estimator->computeDisparity(*left, *right);
    ASSERT_EQ(disparity->getWidth(), width);
    ASSERT_EQ(disparity->getHeight(), height);
    int found = 0;
    int wrong = 0;
    const cv::Mat& values = disparity->asMat();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int16_t raw = values.at<int16_t>(y, x);
        if (raw <= 0) {
          continue;
        }
        ++found;
        wrong += std::abs(raw - shift * 16) > 8 ? 1 : 0;
      }
    }
    EXPECT_GT(found, width * height / 4);
    EXPECT_EQ(wrong, 0);
  }
}

// Images of another size or kind would be read past their end: each is refused by name.
TEST(DisparityEstimatorDeathTest, RefusesImagesOfAnotherSizeOrKind) {
  const int width = 64;
  const int height = 48;
  const std::unique_ptr<tracker::DisparityEstimator> estimator =
      tracker::DisparityEstimator::create(width, height, disparityToDepth(31.5, 23.5));
  const auto grey = [](int w, int h) {
    return util::Bitmap::createZeroedOfType(w, h, 1, util::Bitmap::DataType::UINT8);
  };
  const auto good = grey(width, height);
  const auto narrow = grey(width - 1, height);
  const auto colour =
      util::Bitmap::createZeroedOfType(width, height, 3, util::Bitmap::DataType::UINT8);
  EXPECT_DEATH(estimator->computeDisparity(*good, *narrow),
               "Quillmere ERROR: disparity estimator for 64x48 images got a right image of 63x48 "
               "with 1 channel\\(s\\) of data type 2, needs 1 channel\\(s\\) of data type 2");
  EXPECT_DEATH(estimator->computeDisparity(*grey(width, height + 1), *good),
               "got a left image of 64x49");
  EXPECT_DEATH(estimator->computeDisparity(*colour, *good), "got a left image of 64x48 with 3");

  const auto smallDisparity = disparityImage(width / 2, height / 2, 160);
  Eigen::Vector3f point;
  EXPECT_DEATH(estimator->getPointAt(*smallDisparity, 40, 30, point),
               "got a disparity image of 32x24");
  const auto disparity = disparityImage(width, height, 160);
  const auto smallOutput =
      util::Bitmap::createOfType(width, height / 2, 4, util::Bitmap::DataType::UINT8);
  EXPECT_DEATH(estimator->visualizeDisparity(*disparity, *smallOutput),
               "got a visualization image of 64x24");
  EXPECT_DEATH(estimator->visualizeDepth(*disparity, *smallOutput),
               "got a visualization image of 64x24");
}
