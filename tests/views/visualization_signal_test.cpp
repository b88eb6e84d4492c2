#include "views/visualization_signal.hpp"

#include "view_fixtures.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>

namespace {

using viewstest::matrixOf;
using viewstest::pixel;

const cv::Vec3b kBackground(153, 153, 153);
const cv::Vec3b kBlack(0, 0, 0);
const cv::Vec3b kRed(255, 0, 0);

cv::Mat drawn(api::VisualizationSignal& view) {
  std::unique_ptr<quillmere::Bitmap> target = view.createDefaultRenderTarget();
  view.draw(*target);
  return matrixOf(*target).clone();
}

int countColour(const cv::Mat& image, const cv::Rect& area, const cv::Vec3b& colour) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) count += pixel(image, x, y) == colour;
  }
  return count;
}

// On the 800 x 400 default target the newest time lies on column 727 (5 of 5.5 seconds) and the
// value 0 on row 200, whatever the times; one sample draws nothing more.
TEST(VisualizationSignal, DrawsTheAxesWhereverTheNewestTimeIs) {
  for (const double time : {0.0, 1e6}) {
    SCOPED_TRACE(time);
    const auto view = api::makeVisualizationSignal(5.0);
    if (time > 0) view->addSample({1.0, 1.0, 1.0}, time);
    const cv::Mat image = drawn(*view);
    ASSERT_EQ(image.size(), cv::Size(800, 400));
    EXPECT_EQ(pixel(image, 727, 10), kBlack);
    EXPECT_EQ(pixel(image, 726, 10), kBackground);
    EXPECT_EQ(pixel(image, 10, 200), kBlack);
    EXPECT_EQ(pixel(image, 10, 199), kBackground);
    EXPECT_EQ(countColour(image, {0, 0, 800, 400}, kRed), 0);
  }
}

// The view keeps the newest 2000 samples: the 2001st pushes out the first.
TEST(VisualizationSignal, KeepsTheNewest2000Samples) {
  const auto view = api::makeVisualizationSignal(2.0);
  // Only the first sample stands out: x near the top of the plot (+0.9 of +1).
  view->addSample({0.9, 0.0, 0.0}, 0.0);
  for (int i = 1; i < 2000; ++i) view->addSample({0.0, 0.0, 0.0}, i * 1e-3);
  const cv::Rect top(0, 0, 800, 100);
  EXPECT_GT(countColour(drawn(*view), top, kRed), 0);
  view->addSample({0.0, 0.0, 0.0}, 2.0);
  EXPECT_EQ(countColour(drawn(*view), top, kRed), 0);
}

}  // namespace
