#include "tracker/rgbd_image_factory.hpp"

#include "tracker/image_feature_tracker.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"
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
using Pair = std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// RGB-D input over 64 x 48 textures (f = 100) and a wall 2 m away, depth in millimetres; the
// separate depth camera sees the wall at half the resolution from 20 cm to the right.
struct Fixture {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(kWidth, kHeight, 100.0);
  std::shared_ptr<const tracker::Camera> depthCamera =
      test_images::pinhole(kWidth / 2, kHeight / 2, 50.0);
  std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity(), rightOf(0.2)};

  static Eigen::Matrix4d rightOf(double metres) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform(0, 3) = -metres;
    return transform;
  }

  // One RGB-D pair of `factory`; the picture seen `dx` pixels shifted.
  Pair pair(tracker::RgbdImageFactory& factory, bool separateDepth, double dx = 0.0) const {
    const cv::Mat picture = test_images::noiseTexture(kWidth, kHeight, dx, 0.0);
    const cv::Mat depth = separateDepth ? cv::Mat(kHeight / 2, kWidth / 2, CV_16UC1, 2000)
                                        : cv::Mat(kHeight, kWidth, CV_16UC1, 2000);
    return factory.makeRgbdImages(camera,
                                  *util::Bitmap::fromOpenCV(picture),
                                  separateDepth ? depthCamera : nullptr,
                                  *util::Bitmap::fromOpenCV(depth),
                                  0.001,
                                  transforms);
  }
};

// The colour image answers depth questions from the given depth image; the depth-camera image
// stands for the depth camera (the image camera when aligned) and has no depth of its own. The
// centre pixel's wall point is 2 m ahead; the depth camera, 20 cm to the right, sees it 5 pixels
// left of its centre (or at the same pixel when aligned).
TEST(RgbdImageFactory, SetsUpBothImagesForTheDepthCamera) {
  struct Case {
    const char* name;
    bool separateDepth;
    cv::Point2f centreInDepthCamera;
  };
  const Case cases[] = {
      {"aligned", false, {32.0f, 24.0f}},
      {"separate depth camera", true, {11.0f, 12.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto factory = tracker::RgbdImageFactory::create(
        f.parameters, c.separateDepth ? f.transforms : std::vector{f.transforms[0]});
    const Pair images = f.pair(*factory, c.separateDepth);
    const tracker::Image& colour = *images.first;
    const tracker::Image& depth = *images.second;
    const auto seenBy = c.separateDepth ? f.depthCamera : f.camera;

    EXPECT_EQ(colour.getCameraIndex(), 0);
    EXPECT_EQ(colour.getCamera(), f.camera);
    EXPECT_EQ(colour.getDepthCamera(), seenBy);
    EXPECT_TRUE(colour.hasDepth());
    EXPECT_EQ(colour.getDepthScale(), 0.001);
    EXPECT_NEAR(colour.getDistance({32.0f, 24.0f}), 2.0f, 0.02f);

    EXPECT_EQ(depth.getCameraIndex(), 1);
    EXPECT_EQ(depth.getCamera(), seenBy);
    EXPECT_EQ(depth.getDepthCamera(), seenBy);
    EXPECT_FALSE(depth.hasDepth());
    EXPECT_EQ(depth.getDepthScale(), 1.0);

    std::vector<cv::Point2f> moved;
    std::vector<Status> status;
    images.second->track(colour, {{32.0f, 24.0f}}, moved, status, false, -1);
    ASSERT_EQ(status, std::vector<Status>{Status::TRACKED});
    EXPECT_NEAR(moved[0].x, c.centreInDepthCamera.x, 0.5f);
    EXPECT_NEAR(moved[0].y, c.centreInDepthCamera.y, 0.5f);
  }
}

// The depth-camera image has no pixels of its own but shows the colour image's, and never counts
// as a duplicate.
TEST(RgbdImageFactory, DepthCameraImageShowsTheColourPixels) {
  Fixture f;
  const auto factory = tracker::RgbdImageFactory::create(f.parameters, f.transforms);
  const Pair images = f.pair(*factory, false);
  tracker::Image& colour = *images.first;
  tracker::Image& depth = *images.second;
  EXPECT_TRUE(colour.hasBitmap());
  EXPECT_FALSE(depth.hasBitmap());
  for (const tracker::Image* image : {&colour, &depth}) {
    EXPECT_FALSE(image->isPretracked());
    EXPECT_FALSE(image->isPlainImage());
  }
  EXPECT_EQ(depth.getRawBitmap(), colour.getRawBitmap());
  EXPECT_EQ(depth.getBitmap(), colour.getBitmap());
  const auto& colourPixels = dynamic_cast<const tracker::CpuImage&>(colour).getGrayMat();
  EXPECT_EQ(dynamic_cast<const tracker::CpuImage&>(depth).getGrayMat().data, colourPixels.data);
  EXPECT_TRUE(depth.differsFrom(depth));
}

// Colour images follow each other by optical flow and compare pictures; a depth-camera image run
// forward in time has no depth to project with and keeps every point (FLOW).
TEST(RgbdImageFactory, FollowsColourImagesOverTime) {
  Fixture f;
  const auto factory = tracker::RgbdImageFactory::create(f.parameters, f.transforms);
  const Pair first = f.pair(*factory, false);
  const Pair same = f.pair(*factory, false);
  const Pair moved = f.pair(*factory, false, 2.0);
  const std::vector<cv::Point2f> points = {{20.0f, 20.0f}, {40.0f, 30.0f}};

  std::vector<cv::Point2f> next;
  std::vector<Status> status;
  moved.first->track(*first.first, points, next, status, false, -1);
  ASSERT_EQ(status, std::vector<Status>(2, Status::TRACKED));
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_NEAR(next[k].x, points[k].x + 2.0f, 0.1f);
    EXPECT_NEAR(next[k].y, points[k].y, 0.1f);
  }
  EXPECT_FALSE(same.first->differsFrom(*first.first));
  EXPECT_TRUE(moved.first->differsFrom(*first.first));

  moved.second->track(*first.second, points, next, status, false, -1);
  EXPECT_EQ(next, points);
  EXPECT_EQ(status, std::vector<Status>(2, Status::FLOW));
}

// The depth-camera image shares what it shows, so it stays usable alone.
TEST(RgbdImageFactory, DepthCameraImageOutlivesItsColourImageAndFactory) {
  Fixture f;
  auto factory = tracker::RgbdImageFactory::create(f.parameters, f.transforms);
  Pair images = f.pair(*factory, false);
  images.first.reset();
  factory.reset();
  const cv::Mat& pixels = dynamic_cast<const tracker::CpuImage&>(*images.second).getGrayMat();
  const cv::Mat expected = test_images::noiseTexture(kWidth, kHeight);
  EXPECT_EQ(cv::norm(pixels, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(images.second->getRawBitmap()->getWidth(), kWidth);
}

// Through the image feature tracker, an RGB-D pair is a stereo pair: corners of the colour image
// get their depth-camera view by reprojection (with aligned depth, the same pixel as far as the
// whole-pixel depth lookup goes), and follow the picture's motion by optical flow.
TEST(RgbdImageFactory, RunsThroughTheImageFeatureTracker) {
  Fixture f;
  const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  const auto factory = tracker::RgbdImageFactory::create(f.parameters, transforms);
  tracker_frames::FrameSetSeries series(
      f.parameters.tracker, {f.camera, f.camera}, {transforms[0], transforms[0]});
  const auto moment = [&](double dx) {
    Pair images = f.pair(*factory, false, dx);
    return series.withImages({std::move(images.first), std::move(images.second)});
  };
  const auto previous = moment(0.0);
  const auto current = moment(2.0);
  const auto tracker = tracker::ImageFeatureTracker::create(2, f.parameters);

  std::vector<tracker::Feature> detected;
  tracker->detect(
      series.input(previous, nullptr), {}, detected, 3, tracker_frames::kAllDetections, nullptr);
  ASSERT_GE(detected.size(), 5u);
  for (std::size_t k = 0; k < detected.size(); ++k) {
    detected[k].id = static_cast<int>(k) + 1;
    EXPECT_EQ(detected[k].status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
    EXPECT_NEAR(detected[k].pixels[1][0], std::floor(detected[k].pixels[0][0]), 1e-3f);
    EXPECT_NEAR(detected[k].pixels[1][1], std::floor(detected[k].pixels[0][1]), 1e-3f);
  }

  std::vector<tracker::Feature> tracks = detected;
  tracker->track(series.input(current, nullptr), previous, detected, tracks, nullptr);
  std::size_t followed = 0;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (!tracks[k].isStereo()) continue;
    ++followed;
    // Flow is exact only where the window stays inside the picture.
    const auto& at = detected[k].pixels[0];
    if (at[0] < 8.0f || at[0] > kWidth - 10.0f || at[1] < 8.0f || at[1] > kHeight - 8.0f) continue;
    EXPECT_NEAR(tracks[k].pixels[0][0], detected[k].pixels[0][0] + 2.0f, 0.2f);
    EXPECT_NEAR(tracks[k].pixels[0][1], detected[k].pixels[0][1], 0.2f);
    EXPECT_NEAR(tracks[k].pixels[1][0], std::floor(tracks[k].pixels[0][0]), 1e-3f);
    EXPECT_NEAR(tracks[k].pixels[1][1], std::floor(tracks[k].pixels[0][1]), 1e-3f);
  }
  EXPECT_GE(followed, detected.size() / 2);
}

TEST(RgbdImageFactory, NeedsACameraTransform) {
  Fixture f;
  const auto factory = tracker::RgbdImageFactory::create(f.parameters, {});
  EXPECT_THROW(f.pair(*factory, false), std::out_of_range);
}

TEST(RgbdImageFactoryDeathTest, DepthCameraImageCannotDetect) {
  Fixture f;
  const auto factory = tracker::RgbdImageFactory::create(f.parameters, f.transforms);
  const Pair images = f.pair(*factory, false);
  std::vector<cv::Point2f> corners;
  EXPECT_DEATH(images.second->detect({}, 5, corners, nullptr),
               "Quillmere ERROR: .*rgbd_image_factory\\.cpp");
}

}  // namespace
