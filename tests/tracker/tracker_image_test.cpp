/*
 * Checks how a raw depth image answers depth queries, refuses a bitmap request and shares
 * ownership of its depth-frame maker. Each test builds its own fixture, whose maker and camera go
 * into the images under test, so tests share no state.
 */
#include "tracker/tracker_image.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/raw_depth_image.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/test_images.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

struct Fixture {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  // Members initialise in declaration order, so `parameters` and `transforms` must stay above the
  // maker built from them.
  std::shared_ptr<tracker::RgbdDepthFrameMaker> maker =
      std::make_shared<tracker::RgbdDepthFrameMaker>(parameters, transforms);
  std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(64, 48, 100.0);
};

// The depth questions reach the image's depth frame, with or without a depth picture.
TEST(DepthFrameImage, AnswersDepthQuestionsThroughItsDepthFrame) {
  Fixture f;
  // The picture's pixels are left uninitialised, so no expectation here may depend on their
  // values.
  const test_images::RawDepthImage without(
      f.maker, f.camera, cv::Mat(48, 64, CV_8UC1), f.transforms);
  EXPECT_FALSE(without.hasDepth());
  EXPECT_EQ(without.getSharedDepthBitmap(), nullptr);

  test_images::RawDepthImage with(
      f.maker, f.camera, cv::Mat(48, 64, CV_16UC1, cv::Scalar(1500)), f.transforms);
  EXPECT_TRUE(with.hasDepth());
  EXPECT_EQ(with.getSharedDepthBitmap(), with.getDepthFrame()->getDepthBitmap());
  EXPECT_EQ(with.getCamera(), f.camera);
  EXPECT_EQ(with.getDepthCamera(), f.camera);
  EXPECT_DOUBLE_EQ(with.getDepthScale(), 0.001);
  // Raw 1500 times the scale 0.001 gives 1.5 m.
  EXPECT_NEAR(with.getDistance(cv::Point2f(32.0f, 24.0f)), 1.5f, 1e-5);
  cv::Point3f point;
  // The return value is a squared distance: pixel (32, 24) is the principal point (64 / 2, 48 /
  // 2), so the point lies on the optical axis and 1.5² = 2.25.
  EXPECT_NEAR(with.getPointAtPixel(32, 24, point), 2.25f, 1e-5);
  EXPECT_NEAR(point.z, 1.5f, 1e-6);
  EXPECT_NEAR(with.getPointAtDepthPixel(32, 24, point), 2.25f, 1e-5);
  EXPECT_FALSE(with.getPointCloud().points.empty());
}

TEST(Image, RefusesBitmapsForKindsWithoutThem) {
  Fixture f;
  const test_images::RawDepthImage image(f.maker, f.camera, cv::Mat(48, 64, CV_8UC1), f.transforms);
  EXPECT_DEATH(image.getBitmap(), "Quillmere ERROR: This image type doesn't support bitmap!");
}

// The image keeps its depth-frame source alive: the maker's other owner may go first.
TEST(DepthFrameImage, OutlivesTheOtherOwnersOfItsDepthFrameSource) {
  Fixture f;
  auto image = std::make_unique<test_images::RawDepthImage>(
      f.maker, f.camera, cv::Mat(48, 64, CV_16UC1, cv::Scalar(1000)), f.transforms);
  // A weak pointer watches the maker without adding an owner that would keep it alive.
  const std::weak_ptr<tracker::RgbdDepthFrameMaker> source = f.maker;
  f.maker.reset();
  EXPECT_FALSE(source.expired());
  // Comparing addresses shows that the settings are referenced, not copied, so the fixture must
  // outlive the image.
  EXPECT_EQ(&image->getTrackerSettings().tracker, &f.parameters.tracker);
  image.reset();
  EXPECT_TRUE(source.expired());
}

}  // namespace
