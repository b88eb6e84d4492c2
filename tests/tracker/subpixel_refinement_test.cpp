#include "tracker/subpixel_refinement.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <functional>
#include <vector>

namespace {

// A grey image of 80 x 60 pixels, 200 where `bright` holds and 40 elsewhere, each pixel the
// average of 8 x 8 samples so that edges fall between pixel centres.
cv::Mat render(const std::function<bool(double, double)>& bright) {
  constexpr int kSamples = 8;
  cv::Mat image(60, 80, CV_8UC1);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          inside += bright(x - 0.5 + (sx + 0.5) / kSamples, y - 0.5 + (sy + 0.5) / kSamples);
        }
      }
      image.at<uchar>(y, x) =
          cv::saturate_cast<uchar>(40.0 + 160.0 * inside / (kSamples * kSamples));
    }
  }
  return image;
}

// A wedge 15 pixels long whose apex is at (apexX, apexY), opening towards increasing x (or
// decreasing x when `openRight` is false): its two edges meet at the apex, where refinement
// converges.
std::function<bool(double, double)> wedge(double apexX, double apexY, bool openRight) {
  return [=](double x, double y) {
    const double along = openRight ? x - apexX : apexX - x;
    return along > 0.0 && along < 15.0 && std::abs(y - apexY) < 0.6 * along;
  };
}

TEST(SubpixelRefiner, MovesACornerToItsSubPixelPosition) {
  const odometry::TrackerParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  // The corner of a bright quadrant, between pixel centres.
  const cv::Mat image = render([](double x, double y) { return x > 40.3 && y > 30.6; });
  std::vector<cv::Point2f> points = {{40.0f, 31.0f}};
  refiner->refine(image, points);
  EXPECT_NEAR(points[0].x, 40.3, 0.1);
  EXPECT_NEAR(points[0].y, 30.6, 0.1);
}

// Corners whose refinement leaves the image keep their detected positions; the others are
// refined; none is dropped or reordered.
TEST(SubpixelRefiner, KeepsDetectedPositionsOfCornersRefinedOutOfTheImage) {
  const odometry::TrackerParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  const auto leftApex = wedge(-2.5, 20.0, true);
  const auto rightApex = wedge(81.5, 40.0, false);
  const auto inner = wedge(60.25, 12.0, false);
  const cv::Mat image =
      render([&](double x, double y) { return leftApex(x, y) || rightApex(x, y) || inner(x, y); });
  std::vector<cv::Point2f> points = {{1.0f, 20.0f}, {58.0f, 12.0f}, {78.0f, 40.0f}};
  refiner->refine(image, points);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], cv::Point2f(1.0f, 20.0f));
  // Refined towards its apex (a sharp wedge's tip is blurred by the pixels, so not onto it).
  EXPECT_GT(points[1].x, 59.0f);
  EXPECT_LT(points[1].x, 61.0f);
  EXPECT_NEAR(points[1].y, 12.0, 0.15);
  EXPECT_EQ(points[2], cv::Point2f(78.0f, 40.0f));
}

// No points: OpenCV is not called, so not even an empty image is refused.
TEST(SubpixelRefiner, LeavesAnEmptyListAlone) {
  const odometry::TrackerParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  std::vector<cv::Point2f> points;
  refiner->refine(cv::Mat(), points);
  EXPECT_TRUE(points.empty());
}

}  // namespace
