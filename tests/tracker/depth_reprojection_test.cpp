#include "tracker/depth_reprojection.hpp"

#include "tracker/raw_depth_image.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/test_images.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

using Status = tracker::Feature::Status;

// Cameras with focal length 100 on 64 x 48 images; the second one `offset` metres along the
// first one's axes (its IMU-to-camera transform moves points by -offset).
std::vector<Eigen::Matrix4d> cameraPair(const Eigen::Vector3d& offset) {
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second.block<3, 1>(0, 3) = -offset;
  return {Eigen::Matrix4d::Identity(), second};
}

// Depth 2 m everywhere except a block without depth.
cv::Mat wallWithHole() {
  cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(2000));
  depth(cv::Rect(0, 0, 10, 10)).setTo(0);
  return depth;
}

// At 2 m a camera 0.2 m to the right sees a point 10 pixels further left; a camera 3 m ahead
// has the wall behind it and cannot project; pixels without depth stay where they are.
TEST(TrackByDepthReprojection, ProjectsPointsWithDepthIntoTheOtherCamera) {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  const auto camera = test_images::pinhole(64, 48, 100.0);
  struct Case {
    const char* name;
    Eigen::Vector3d offset;
    cv::Point2f point;
    Status status;
    cv::Point2f expected;
  };
  const Case cases[] = {
      {"moved sideways", {0.2, 0.0, 0.0}, {40.0f, 20.0f}, Status::TRACKED, {30.0f, 20.0f}},
      {"moved down", {0.0, 0.1, 0.0}, {40.0f, 20.0f}, Status::TRACKED, {40.0f, 15.0f}},
      {"same place", {0.0, 0.0, 0.0}, {33.0f, 25.0f}, Status::TRACKED, {33.0f, 25.0f}},
      {"no depth", {0.2, 0.0, 0.0}, {5.0f, 5.0f}, Status::FLOW, {5.0f, 5.0f}},
      {"behind the camera", {0.0, 0.0, 3.0}, {40.0f, 20.0f}, Status::FLOW, {40.0f, 20.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transforms = cameraPair(c.offset);
    const auto maker = std::make_shared<tracker::RgbdDepthFrameMaker>(parameters, transforms);
    const test_images::RawDepthImage image(maker, camera, wallWithHole(), transforms);
    std::vector<cv::Point2f> projected = {{-7.0f, -7.0f}, {-8.0f, -8.0f}};
    std::vector<Status> status = {Status::RANSAC};
    tracker::trackByDepthReprojection(image, {c.point}, projected, status);
    ASSERT_EQ(projected.size(), 1u);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], c.status);
    EXPECT_NEAR(projected[0].x, c.expected.x, 1e-3);
    EXPECT_NEAR(projected[0].y, c.expected.y, 1e-3);
  }
}

TEST(TrackByDepthReprojection, KeepsEveryPointWithoutADepthPicture) {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  const auto transforms = cameraPair({0.2, 0.0, 0.0});
  const auto maker = std::make_shared<tracker::RgbdDepthFrameMaker>(parameters, transforms);
  const test_images::RawDepthImage image(
      maker, test_images::pinhole(64, 48, 100.0), cv::Mat(48, 64, CV_8UC1), transforms);
  const std::vector<cv::Point2f> points = {{40.0f, 20.0f}, {1.5f, 2.5f}};
  std::vector<cv::Point2f> projected;
  std::vector<Status> status;
  tracker::trackByDepthReprojection(image, points, projected, status);
  EXPECT_EQ(projected, points);
  EXPECT_EQ(status, std::vector<Status>(2, Status::FLOW));
}

}  // namespace
