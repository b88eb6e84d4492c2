#include "tracker/optical_flow.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/test_images.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

using Status = tracker::Feature::Status;

// Points on a grid well inside a `width` x `height` image.
std::vector<cv::Point2f> interiorGrid(int width, int height) {
  std::vector<cv::Point2f> points;
  for (int y = 30; y <= height - 30; y += 12) {
    for (int x = 30; x <= width - 30; x += 12) {
      points.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  }
  return points;
}

struct Fixture {
  odometry::TrackerOpticalFlowParameters parameters;
  std::unique_ptr<tracker::ImagePyramidBuilder> builder =
      tracker::ImagePyramidBuilder::create(parameters);
  std::unique_ptr<tracker::PyramidalOpticalFlow> flow =
      tracker::PyramidalOpticalFlow::create(parameters);
};

// The recovered shift, the mean of the points' moves, is within 0.05 pixels of the truth; single
// points of an 11-pixel window stray a little further with the texture under them.
TEST(PyramidalOpticalFlow, RecoversASubPixelShiftOfATexture) {
  Fixture f;
  const double dx = 1.25;
  const double dy = -0.75;
  const auto previous = f.builder->build(test_images::noiseTexture(160, 120));
  const auto next = f.builder->build(test_images::noiseTexture(160, 120, dx, dy));
  const std::vector<cv::Point2f> points = interiorGrid(160, 120);
  std::vector<cv::Point2f> moved;
  std::vector<Status> status;
  f.flow->track(*previous, *next, points, moved, status, false, -1);
  ASSERT_EQ(moved.size(), points.size());
  ASSERT_EQ(status.size(), points.size());
  cv::Point2d meanMove(0.0, 0.0);
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "point " << points[i]);
    EXPECT_EQ(status[i], Status::TRACKED);
    EXPECT_NEAR(moved[i].x, points[i].x + dx, 0.1);
    EXPECT_NEAR(moved[i].y, points[i].y + dy, 0.1);
    meanMove += cv::Point2d(moved[i] - points[i]) / static_cast<double>(points.size());
  }
  EXPECT_NEAR(meanMove.x, dx, 0.05);
  EXPECT_NEAR(meanMove.y, dy, 0.05);
}

// A shift of several pixels from a prediction next to the truth.
TEST(PyramidalOpticalFlow, StartsFromPredictionsWithInitialFlow) {
  Fixture f;
  f.parameters.pyrLKMaxLevel = 0;  // no pyramid to bridge the distance
  const auto previous = f.builder->build(test_images::noiseTexture(160, 120));
  const auto next = f.builder->build(test_images::noiseTexture(160, 120, 9.0, 6.0));
  const std::vector<cv::Point2f> points = interiorGrid(160, 120);
  std::vector<cv::Point2f> moved;
  for (const cv::Point2f& p : points) {
    moved.emplace_back(p.x + 8.7f, p.y + 6.2f);
  }
  std::vector<Status> status;
  f.flow->track(*previous, *next, points, moved, status, true, -1);
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i].x + 9.0f > 130.0f || points[i].y + 6.0f > 90.0f) {
      continue;  // moved close to the border, where the texture wraps by reflection
    }
    SCOPED_TRACE(testing::Message() << "point " << points[i]);
    EXPECT_EQ(status[i], Status::TRACKED);
    EXPECT_NEAR(moved[i].x, points[i].x + 9.0, 0.05);
    EXPECT_NEAR(moved[i].y, points[i].y + 6.0, 0.05);
  }
}

// On a featureless image OpenCV finds nothing and leaves every prediction where it is: the
// status then depends only on whether that position lies in the image.
TEST(PyramidalOpticalFlow, MarksPositionsOutsideTheImageAsOutOfRange) {
  Fixture f;
  const cv::Mat flat(48, 64, CV_8UC1, cv::Scalar(128));
  const auto previous = f.builder->build(flat);
  const auto next = f.builder->build(flat.clone());
  struct Case {
    cv::Point2f prediction;
    Status expected;
  };
  const Case cases[] = {
      {{64.0f, 10.0f}, Status::FLOW_RANGE},
      {{63.5f, 10.0f}, Status::FLOW},
      {{-0.01f, 10.0f}, Status::FLOW_RANGE},
      {{0.0f, 0.0f}, Status::FLOW},
      {{10.0f, 48.0f}, Status::FLOW_RANGE},
      {{10.0f, 47.5f}, Status::FLOW},
      {{10.0f, -3.0f}, Status::FLOW_RANGE},
  };
  std::vector<cv::Point2f> points;
  std::vector<cv::Point2f> moved;
  for (const Case& c : cases) {
    points.emplace_back(32.0f, 24.0f);
    moved.push_back(c.prediction);
  }
  std::vector<Status> status;
  f.flow->track(*previous, *next, points, moved, status, true, -1);
  ASSERT_EQ(status.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "prediction " << cases[i].prediction);
    EXPECT_EQ(moved[i], cases[i].prediction);
    EXPECT_EQ(status[i], cases[i].expected);
  }
}

TEST(PyramidalOpticalFlow, EmptiesItsOutputsForNoPoints) {
  Fixture f;
  const auto pyramid = f.builder->build(test_images::noiseTexture(64, 48));
  std::vector<cv::Point2f> moved = {{1.0f, 2.0f}};
  std::vector<Status> status = {Status::TRACKED, Status::TRACKED};
  f.flow->track(*pyramid, *pyramid, {}, moved, status, false, -1);
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(status.empty());
}

// An iteration override reads every other value from the block as it was at creation; without
// one, the live block applies again. Dropping the live maximum level to 0 makes a 12-pixel move
// untrackable, so the two sources tell apart.
TEST(PyramidalOpticalFlow, ReadsTheCreationParametersOnlyWithAnIterationOverride) {
  Fixture f;
  const auto previous = f.builder->build(test_images::noiseTexture(160, 120));
  const auto next = f.builder->build(test_images::noiseTexture(160, 120, 12.0, 0.0));
  const std::vector<cv::Point2f> points = {{60.0f, 60.0f}};
  f.parameters.pyrLKMaxLevel = 0;

  std::vector<cv::Point2f> moved;
  std::vector<Status> status;
  f.flow->track(*previous, *next, points, moved, status, false, 20);
  EXPECT_EQ(status[0], Status::TRACKED);
  EXPECT_NEAR(moved[0].x, 72.0, 0.05);

  f.flow->track(*previous, *next, points, moved, status, false, 0);
  EXPECT_FALSE(status[0] == Status::TRACKED && std::abs(moved[0].x - 72.0f) < 0.05f);
}

TEST(PyramidalOpticalFlow, ThrowsWhenTheTargetPyramidHasNoLevels) {
  class Empty final : public tracker::ImagePyramid {
   public:
    const std::vector<cv::Mat>& getLevels() const override { return levels_; }
    void addDerivatives(tracker::PyramidDerivatives) override {}

   private:
    std::vector<cv::Mat> levels_;
  };
  Fixture f;
  const auto previous = f.builder->build(test_images::noiseTexture(64, 48));
  std::vector<cv::Point2f> moved;
  std::vector<Status> status;
  EXPECT_THROW(f.flow->track(*previous, Empty(), {{10.0f, 10.0f}}, moved, status, false, -1),
               std::out_of_range);
}

}  // namespace
