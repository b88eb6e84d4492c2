/*
 * Feeds PointCloudInput small synthetic scenes and checks the clouds, feature depths and sparse
 * points it gives back. Where a pose is needed, it comes from an OutputStateView filled from the
 * Output record of a device at rest at the origin, so expected coordinates can be worked out by
 * hand. Lidar scans are taken from the caller's queue and written to the caller's cloud. Stereo
 * and depth data go through addFrameSet() and addDepthFrame(), whose results are read from the
 * features, images and depth frames passed in.
 */
#include "odometry/point_cloud_input.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/parameters.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/color_list.hpp"
#include "util/lidar_sample.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

// Keeps the frame number and size of each cloud sent to the visualizer and ignores the other
// callbacks. The lidar test clears sizes before each case, while frameNumbers runs on across its
// cases.
class CloudRecorder final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addPointCloud(int frameNumber,
                     const std::vector<Eigen::Vector3f>& points,
                     const util::ColorList&) override {
    frameNumbers.push_back(frameNumber);
    sizes.push_back(points.size());
  }

  std::vector<int> frameNumbers;
  std::vector<std::size_t> sizes;
};

// A still device whose trail covers [0, 1] s.
std::unique_ptr<OutputStateView> stillView() {
  Output output;
  output.status = 2;
  output.time = 1.0;
  output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  output.setPoseTrail(std::make_shared<std::vector<PoseTrailItem>>());
  // With the current pose at 1.0 s, this entry at 0 s bounds the covered interval. Both poses are
  // the same, so interpolating between them gives the identity pose.
  output.setPoseTrailEntry(0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0.0);
  auto view = createOutputStateView();
  view->update(output, false);
  return view;
}

std::shared_ptr<util::LidarSample> scanAt(double time, int points) {
  auto scan = std::make_shared<util::LidarSample>();
  scan->time = time;
  for (int i = 0; i < points; ++i) {
    util::LidarPoint point;
    point.x = 2.0f;
    // The point's own time lies inside the trail of stillView(), while the scans are stamped as
    // late as 3 s. The points are alike; their number is what tells scans apart.
    point.time = 0.5;
    point.valid = 1;
    scan->points.push_back(point);
  }
  return scan;
}

class PointCloudInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parameters_.lidars.push_back({0, Eigen::Matrix4d::Identity()});
    parameters_.odometry.lidarStride = 1;
    input_ = PointCloudInput::create(parameters_);
    input_->setDebugVisualizer(&recorder_);
  }

  Parameters parameters_;
  CloudRecorder recorder_;
  std::unique_ptr<PointCloudInput> input_;
  std::unique_ptr<OutputStateView> view_ = stillView();
};

// One call uses at most one scan: the newest for a negative time, else the first not before it.
TEST_F(PointCloudInputTest, UsesOneQueuedScanPerCall) {
  struct Case {
    const char* name;
    std::vector<int> pointCounts;  // scans at 1, 2, 3 s
    double time;
    std::size_t cloudSize;
    std::size_t left;
  };
  // For time 1.5 the scan at 1 s is dropped, the one at 2 s is used and removed, and the one at 3
  // s stays: cloud 2, left 1. If the scan at 2 s is empty, it is not removed, so two scans remain
  // and the cloud is empty. A negative time uses the last scan and discards the older ones.
  const Case cases[] = {
      {"the newest for a negative time", {1, 2, 3}, -1.0, 3, 0},
      {"the first at or after the time", {1, 2, 3}, 1.5, 2, 1},
      {"an empty scan stays queued", {1, 0, 3}, 1.5, 0, 2},
      {"every scan too old", {1, 2, 3}, 3.5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::shared_ptr<util::LidarSample>> scans;
    for (std::size_t i = 0; i < c.pointCounts.size(); ++i) {
      scans.push_back(scanAt(1.0 + i, c.pointCounts[i]));
    }
    tracker::PointCloud cloud;
    // Nine old points show that the call replaces the cloud's contents, and empties the cloud when
    // no scan is used.
    cloud.points.assign(9, Eigen::Vector3f::Ones());
    recorder_.sizes.clear();
    input_->addLidarScans(*view_, scans, cloud, 17, Eigen::Matrix4d::Identity(), c.time);
    EXPECT_EQ(cloud.points.size(), c.cloudSize);
    EXPECT_EQ(scans.size(), c.left);
    EXPECT_EQ(recorder_.sizes.size(), c.cloudSize > 0 ? 1u : 0u);
  }
  EXPECT_EQ(recorder_.frameNumbers.front(), 17);
}

TEST(PointCloudInput, RefusesLidarKeysItCannotRunWith) {
  Parameters parameters;
  // This wedge is accepted while useLidar is off and refused once it is on, so a setup without
  // lidar is not stopped by its lidar keys.
  parameters.odometry.lidarWedge = {350, 10};
  EXPECT_NO_THROW(PointCloudInput::create(parameters)) << "no lidar, no lidar keys";
  parameters.odometry.useLidar = true;
  EXPECT_THROW(PointCloudInput::create(parameters), std::runtime_error);
  parameters.odometry.lidarWedge = {0};
  parameters.odometry.lidarStride = 0;
  EXPECT_THROW(PointCloudInput::create(parameters), std::runtime_error);
}

// Dense stereo depth needs the key, a stereo pair and rectified frames; otherwise nothing happens.
TEST_F(PointCloudInputTest, LeavesFeatureDepthsWithoutRectifiedStereo) {
  struct Case {
    const char* name;
    bool dense;
    int frames;
    bool rectified;
  };
  // Each case breaks one of the three conditions and meets the other two, so each condition is
  // shown to stop the depth on its own.
  const Case cases[] = {
      {"dense depth off", false, 2, true},
      {"a single frame", true, 1, true},
      {"frames not rectified", true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.tracker.computeDenseStereoDepth = c.dense;
    parameters_.tracker.alreadyRectified = c.rectified;
    tracker::FrameSet frameSet;
    tracker::Frame first, second;
    std::vector<tracker::Frame*> frames = {&first, &second};
    frames.resize(c.frames);
    std::vector<tracker::Feature> features(1);
    features[0].cameras = {0, -1};
    input_->addFrameSet(frameSet, frames, features);
    EXPECT_EQ(features[0].depth, -1.0f);
  }
}

// Frame sets of the single-image path carry the stereo pair as tracker images: their depth is
// the first image's, for the features and for the key frame's cloud. 8 pixels of disparity at
// focal length 100 and a 10 cm baseline are 1.25 m.
TEST(PointCloudInput, StereoDepthOfTrackerImagesIsTheFirstImagesOwn) {
  Parameters parameters;
  parameters.tracker.alreadyRectified = true;
  parameters.tracker.computeDenseStereoDepth = true;
  parameters.tracker.computeStereoPointCloud = true;
  const auto camera = test_images::pinhole(160, 120, 100.0);
  Eigen::Matrix4d rightOf = Eigen::Matrix4d::Identity();
  // A point's x falls by 0.1 m in the second camera, which therefore sits 0.1 m along +x. At 1.25
  // m that moves the pixel by 100 * -0.1 / 1.25 = -8, the shift given to the second texture below.
  rightOf(0, 3) = -0.1;
  const auto processor = tracker::ImageProcessor::create(parameters);
  auto pair = processor->createStereoImages(
      *util::Bitmap::fromOpenCV(test_images::noiseTexture(160, 120, 0.0, 0.0, 1, 2.0)),
      *util::Bitmap::fromOpenCV(test_images::noiseTexture(160, 120, -8.0, 0.0, 1, 2.0)),
      camera,
      camera,
      {Eigen::Matrix4d::Identity(), rightOf});
  tracker::FrameSet frameSet;
  frameSet.images = {std::move(pair.first), std::move(pair.second)};
  // The frames to track carry no pixels on this path.
  tracker::Frame first, second;
  first.camera = second.camera = camera;
  const std::vector<tracker::Frame*> frames = {&first, &second};

  const auto input = PointCloudInput::create(parameters);
  std::vector<tracker::Feature> features(1);
  features[0].cameras = {0, -1};
  features[0].pixels[0] = {80.0, 60.0};
  input->addFrameSet(frameSet, frames, features);
  EXPECT_NEAR(features[0].depth, 1.25f, 0.05f);

  input->addDepthFrame(frameSet, frames);
  // On this path the cloud is read from the first tracker image, and the frame's depthFrame stays
  // null.
  ASSERT_TRUE(frameSet.images[0]->hasDepth());
  const tracker::PointCloud& cloud = frameSet.images[0]->getPointCloud();
  ASSERT_FALSE(cloud.points.empty());
  EXPECT_EQ(cloud.colors.count(), cloud.points.size());
  EXPECT_EQ(first.depthFrame, nullptr);
}

class CameraFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 100;
    intrinsics.principalPointX = 50;
    intrinsics.principalPointY = 40;
    camera_ = tracker::Camera::build(intrinsics, 100, 80);
    for (int i = 0; i < 2; ++i) {
      configs_[i].imuToCamera = Eigen::Matrix4d::Identity();
      configs_[i].imuToCamera(0, 3) = -0.1 * i;  // the second camera 0.1 m along x
      frames_[i].cameraConfig = &configs_[i];
      frames_[i].camera = camera_;
    }
  }

  std::shared_ptr<const tracker::Camera> camera_;
  tracker::FrameSetConfig::CameraConfig configs_[2];
  tracker::Frame frames_[2];
  std::unique_ptr<OutputStateView> view_ = stillView();
};

TEST_F(CameraFramesTest, ProjectsEveryMapPointIntoEveryCamera) {
  const std::vector<tracker::Frame*> frames = {&frames_[0], &frames_[1]};
  // Camera 0 sees the third point at column 50 + 100 * 0.2 / 1 = 70. In camera 1 the first point
  // is at x = -0.1, so its column is 50 - 100 * 0.1 / 2 = 45. The point at z = -2 gets (-1, -1)
  // and keeps its place, so pixel and map point indices match.
  const std::vector<Eigen::Vector3d> mapPoints = {{0, 0, 2}, {0, 0, -2}, {0.2, 0.1, 1}};
  // Starts with too many lists, to show that the output is resized to one per camera.
  std::vector<std::vector<Eigen::Vector2f>> pixels(5);
  projectMapPointsToCameras(*view_, frames, mapPoints, pixels);
  ASSERT_EQ(pixels.size(), 2u);
  ASSERT_EQ(pixels[0].size(), 3u);
  ASSERT_EQ(pixels[1].size(), 3u);
  EXPECT_TRUE(pixels[0][0].isApprox(Eigen::Vector2f(50, 40)));
  EXPECT_TRUE(pixels[1][0].isApprox(Eigen::Vector2f(45, 40)));
  EXPECT_EQ(pixels[0][1], Eigen::Vector2f(-1, -1)) << "behind the camera";
  EXPECT_TRUE(pixels[0][2].isApprox(Eigen::Vector2f(70, 50)));
}

// Tracks seen first by camera 0 whose landmark is known become kind-1 points.
TEST_F(CameraFramesTest, BuildsTheSparseCloudOfKnownLandmarks) {
  Parameters parameters;
  EkfStateIndex index(parameters);
  const auto observe = [&index](int track, int camera) {
    EkfStateIndex::TrackObservation& observation = index.poses[0].observations[track];
    observation.cameraIndex[0] = camera;
    observation.camera[0].pixel = Eigen::Vector2d(60, 30);
  };
  // Track 7 meets both conditions. Track 8 has a landmark below but was seen by camera 1, and
  // track 9 was seen by camera 0 but gets no landmark.
  observe(7, 0);
  observe(8, 1);
  observe(9, 0);
  Output output;
  output.status = 2;
  output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  output.points = std::make_shared<std::vector<VisualUpdatePoint>>(2);
  (*output.points)[0].trackId = 7;
  (*output.points)[0].point = Eigen::Vector3d(0.1, -0.1, 1);
  (*output.points)[1].trackId = 8;
  view_->update(output, false);

  const auto input = PointCloudInput::create(parameters);
  // Three stale points must give way to the one result instead of being kept or appended to.
  std::vector<VisualUpdatePoint> points(3);
  tracker::FrameSet frameSet;
  input->buildMeasurement(*view_, index, *camera_, {&frames_[0]}, frameSet, points);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].trackId, 7);
  EXPECT_EQ(points[0].kind, 1);
  EXPECT_EQ(points[0].pixel, Eigen::Vector2f(60, 30));
  EXPECT_EQ(points[0].point, Eigen::Vector3d(0.1, -0.1, 1));
}

// Key frames copy the depth frame's cloud: the colours must be in it, also without a visualizer.
TEST_F(CameraFramesTest, WritesImageColoursIntoTheDepthCloud) {
  Parameters parameters;
  parameters.tracker.computeStereoPointCloud = true;
  parameters.tracker.stereoPointCloudStride = 4;
  const std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  depth->setup(100, 80, true, camera_, camera_, &identity, nullptr, 0.001);
  // Raw depth 2000 at a scale of 0.001 is a flat wall at 2 m, so column u lies at x = (u - 50) /
  // 100 * 2: column 49 is at -0.02 and column 50 at 0.
  depth->setDepthBitmap(util::Bitmap::fromOpenCV(cv::Mat(80, 100, CV_16UC1, cv::Scalar(2000))),
                        nullptr);
  frames_[0].depthFrame = depth;

  struct Case {
    const char* name;
    cv::Mat image;
    int channels;
    std::array<std::uint8_t, 3> left;
    std::array<std::uint8_t, 3> right;
  };
  // The expected triples keep the channel order of the image, with no swap of the first and third.
  // A grey value comes back from colorAt() three times.
  cv::Mat color(80, 100, CV_8UC3, cv::Scalar(10, 20, 200));
  color(cv::Rect(0, 0, 50, 80)).setTo(cv::Scalar(200, 20, 10));
  cv::Mat gray(80, 100, CV_8UC1, cv::Scalar(90));
  gray(cv::Rect(0, 0, 50, 80)).setTo(cv::Scalar(30));
  const Case cases[] = {
      {"colour image", color, 3, {200, 20, 10}, {10, 20, 200}},
      {"grey image", gray, 1, {30, 30, 30}, {90, 90, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames_[0].bitmap = util::Bitmap::fromOpenCV(c.image);
    // This input is given no visualizer. The depth frame is shared by both cases, so the grey run
    // has to replace the three-channel colours left by the first.
    const auto input = PointCloudInput::create(parameters);
    tracker::FrameSet frameSet;
    input->addDepthFrame(frameSet, {&frames_[0]});
    const tracker::PointCloud& cloud = depth->getPointCloud();
    ASSERT_FALSE(cloud.points.empty());
    ASSERT_EQ(cloud.colors.count(), cloud.points.size());
    EXPECT_EQ(cloud.colors.channels, c.channels);
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      // Columns 0..49 of the image lie left of the optical axis, at x < 0.
      const float x = cloud.points[i].x();
      // The band of 0.05 on both sides of the axis, 2.5 columns at this depth, is left out so that
      // the check does not depend on how a point right at the colour edge is sampled.
      if (x < -0.05f) EXPECT_EQ(cloud.colors.colorAt(i), c.left) << i;
      if (x > 0.05f) EXPECT_EQ(cloud.colors.colorAt(i), c.right) << i;
    }
  }
}

}  // namespace
}  // namespace odometry
