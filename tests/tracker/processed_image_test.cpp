#include "tracker/processed_image.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Status = tracker::Feature::Status;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr double kFocal = 100.0;
constexpr double kBaseline = 0.1;

// Processed images of 160 x 120 textures from a mono image processor, and stereo pairs 10 cm
// apart along x from a stereo one.
struct Fixture {
  support::ParameterRecord parameterRecord;
  odometry::TrackerRectificationParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerRectificationParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(kWidth, kHeight, kFocal);
  std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity(), rightOf()};
  std::unique_ptr<tracker::ImageProcessor> processor = tracker::ImageProcessor::create(parameters);
  std::unique_ptr<tracker::ImageProcessor> stereoProcessor =
      tracker::ImageProcessor::create(parameters);

  static Eigen::Matrix4d rightOf() {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform(0, 3) = -kBaseline;
    return transform;
  }

  std::unique_ptr<tracker::Image> image(double dx = 0.0, double dy = 0.0, std::uint64_t seed = 1) {
    const cv::Mat pixels = test_images::noiseTexture(kWidth, kHeight, dx, dy, seed);
    return processor->createImage(*util::Bitmap::fromOpenCV(pixels), camera, 0, transforms);
  }

  // A rectified pair whose right image sees everything `disparity` pixels further left.
  std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> stereo(
      double disparity, std::uint64_t seed = 1) {
    const cv::Mat left = test_images::noiseTexture(kWidth, kHeight, 0.0, 0.0, seed, 2.0);
    const cv::Mat right = test_images::noiseTexture(kWidth, kHeight, -disparity, 0.0, seed, 2.0);
    return stereoProcessor->createStereoImages(*util::Bitmap::fromOpenCV(left),
                                               *util::Bitmap::fromOpenCV(right),
                                               camera,
                                               camera,
                                               transforms);
  }
};

std::vector<cv::Point2f> grid() {
  std::vector<cv::Point2f> points;
  for (int y = 30; y <= 90; y += 20) {
    for (int x = 30; x <= 130; x += 20) {
      points.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  }
  return points;
}

// `track` is called on the new image with the previous one as argument: the points move from
// the previous picture into this one.
TEST(ProcessedImage, TracksPointsFromThePreviousImageIntoThisOne) {
  Fixture f;
  const auto previous = f.image();
  const auto current = f.image(2.0, -1.5);
  const std::vector<cv::Point2f> points = grid();
  std::vector<cv::Point2f> moved;
  std::vector<Status> status;
  current->track(*previous, points, moved, status, false, -1);
  ASSERT_EQ(moved.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "point " << points[i]);
    EXPECT_EQ(status[i], Status::TRACKED);
    EXPECT_NEAR(moved[i].x, points[i].x + 2.0, 0.1);
    EXPECT_NEAR(moved[i].y, points[i].y - 1.5, 0.1);
  }
}

// Corners are refined to sub-pixel positions only while `subPixMaxIter` is positive.
TEST(ProcessedImage, RefinesDetectedCornersWhenRefinementIsOn) {
  for (const int iterations : {20, 0}) {
    SCOPED_TRACE(iterations);
    Fixture f;
    f.parameterRecord.part<odometry::TrackerOpticalFlowParameters>().subPixMaxIter = iterations;
    const auto image = f.image();
    std::vector<cv::Point2f> corners;
    image->detect({}, 8, corners, nullptr);
    ASSERT_GT(corners.size(), 10u);
    size_t whole = 0;
    for (const cv::Point2f& corner : corners) {
      whole += corner.x == std::floor(corner.x) && corner.y == std::floor(corner.y);
    }
    if (iterations > 0) {
      EXPECT_LT(whole, corners.size());
    } else {
      EXPECT_EQ(whole, corners.size());
    }
  }
}

// Duplicate frames: the same picture, also as another image, is no difference; a moved one is.
TEST(ProcessedImage, DiffersFromImagesOfAnotherPicture) {
  Fixture f;
  const auto image = f.image();
  EXPECT_FALSE(image->differsFrom(*image));
  EXPECT_FALSE(image->differsFrom(*f.image()));
  EXPECT_TRUE(image->differsFrom(*f.image(1.0, 0.0)));
  EXPECT_TRUE(f.image(0.0, 0.0, 2)->differsFrom(*image));
}

// What each rendering shows depends on what the image has computed: the pyramid once tracking
// or comparison needed it, the disparity once stereo depth was computed.
TEST(ProcessedImage, RendersOnlyWhatItHasComputed) {
  Fixture f;
  f.trackerParameters.alreadyRectified = true;
  auto [left, right] = f.stereo(8.0);
  const auto untouched = [](tracker::Image& image, int kind) {
    cv::Mat output(kHeight, kWidth, CV_8UC4, cv::Scalar::all(99));
    image.visualize(output, kind);
    return cv::countNonZero(output.reshape(1) != 99) == 0;
  };
  for (const int kind : {0, 2, 3, 4, -1}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(untouched(*left, kind));
  }
  EXPECT_TRUE(left->differsFrom(*right));
  left->computeStereoDepth(*right);
  for (const int kind : {0, 2, 3}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(untouched(*left, kind));
  }
  EXPECT_TRUE(untouched(*left, 4));
  cv::Mat output(kHeight, kWidth, CV_8UC4);
  EXPECT_DEATH(left->visualize(output, 1), "Quillmere ERROR: not supported");
}

// Dense depth of a rectified pair is computed once, and the depth questions then answer from
// it: 8 pixels of disparity at focal length 100 and a 10 cm baseline are 1.25 m.
TEST(ProcessedImage, ComputesStereoDepthOnce) {
  Fixture f;
  f.trackerParameters.alreadyRectified = true;
  auto [left, right] = f.stereo(8.0);
  EXPECT_FALSE(left->hasDepth());
  EXPECT_EQ(left->getSharedDepthBitmap(), nullptr);
  left->computeStereoDepth(*right);
  ASSERT_TRUE(left->hasDepth());
  const std::shared_ptr<util::Bitmap> disparity = left->getSharedDepthBitmap();
  ASSERT_NE(disparity, nullptr);
  EXPECT_NEAR(left->getDistance(cv::Point2f(100.0f, 60.0f)), kFocal * kBaseline / 8.0, 0.05);

  auto other = f.stereo(4.0, 2);
  left->computeStereoDepth(*other.second);
  EXPECT_EQ(left->getSharedDepthBitmap(), disparity);
}

TEST(ProcessedImage, RefusesStereoDepthOfUnrectifiedImages) {
  Fixture f;
  auto [left, right] = f.stereo(8.0);
  EXPECT_THROW(left->computeStereoDepth(*right), std::runtime_error);
  EXPECT_FALSE(left->hasDepth());
}

// A disparity picture has no depth scale; the depth camera is the image's own camera.
TEST(ProcessedImage, IsItsOwnDepthCamera) {
  Fixture f;
  const auto image = f.image();
  ASSERT_NE(image->getCamera(), nullptr);
  EXPECT_EQ(image->getDepthCamera(), image->getCamera());
  EXPECT_EQ(image->getBitmap().get(), image->getRawBitmap());
  const auto* cpu = dynamic_cast<const tracker::CpuImage*>(image.get());
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->getGrayMat().data, image->getRawBitmap()->asMat().data);
  EXPECT_DEATH(image->getDepthScale(),
               "Quillmere ERROR: Depth image not supported. Check that getSharedDepthBitmap\\(\\) "
               "exists first");
}

// Images and their depth frames keep the processing stages they use: they work on after the
// processor that made them is gone.
TEST(ProcessedImage, OutlivesItsImageProcessor) {
  Fixture f;
  f.trackerParameters.alreadyRectified = true;
  const auto previous = f.image();
  const auto current = f.image(1.0, 1.0);
  auto pair = f.stereo(8.0);
  f.processor.reset();
  f.stereoProcessor.reset();

  std::vector<cv::Point2f> moved;
  std::vector<Status> status;
  current->track(*previous, grid(), moved, status, false, -1);
  EXPECT_EQ(status[0], Status::TRACKED);
  EXPECT_TRUE(current->differsFrom(*previous));
  std::vector<cv::Point2f> corners;
  current->detect({}, 8, corners, nullptr);
  EXPECT_FALSE(corners.empty());

  pair.first->computeStereoDepth(*pair.second);
  const std::shared_ptr<tracker::DepthFrame> depthFrame = pair.first->getDepthFrame();
  pair.first.reset();
  pair.second.reset();
  EXPECT_NEAR(depthFrame->getDistance(cv::Point2f(100.0f, 60.0f)), 1.25, 0.05);
}

}  // namespace
