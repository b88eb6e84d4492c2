// The frame set's two operations: undistortion to a centred pinhole camera and depth alignment
// into another camera's view.

#include "api/camera_model_parameters.hpp"
#include "api/mapping.hpp"
#include "slam/mapper/image_view.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "util/bitmap.hpp"

#include "support/simulator.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using quillmere::Camera;
using quillmere::ColorFormat;
using quillmere::mapping::Frame;
using quillmere::mapping::FramePose;
using quillmere::mapping::FrameSet;

std::shared_ptr<const Camera> pinhole(double fx, double fy, double cx, double cy, int w, int h) {
  return Camera::buildPinhole({{{fx, 0, cx}, {0, fy, cy}, {0, 0, 1}}}, w, h);
}

// Camera to world: `position`, turned by `yawDegrees` about the camera's y axis.
quillmere::Pose poseAt(const Eigen::Vector3d& position, double yawDegrees) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
  matrix.topRightCorner<3, 1>() = position;
  quillmere::Matrix4 rows;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) rows[r][c] = matrix(r, c);
  }
  return quillmere::Pose::fromMatrix(1.0, rows);
}

std::shared_ptr<const Frame> makeFrame(const std::shared_ptr<const Camera>& camera,
                                       std::shared_ptr<const quillmere::Bitmap> image,
                                       const quillmere::Pose& pose = poseAt({0, 0, 0}, 0),
                                       double depthScale = -1.0) {
  return std::make_shared<Frame>(std::make_shared<FramePose>(quillmere::CameraPose{pose, camera}),
                                 std::move(image),
                                 depthScale);
}

std::shared_ptr<util::Bitmap> grayImage(int w, int h, std::uint8_t value = 128) {
  std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(w, h, ColorFormat::GRAY);
  image->asMat().setTo(value);
  return image;
}

std::shared_ptr<const FrameSet> frameSetOf(std::shared_ptr<const Frame> primary,
                                           std::shared_ptr<const Frame> rgb = nullptr,
                                           std::shared_ptr<const Frame> depth = nullptr,
                                           bool depthIsPrimary = false) {
  slam::KeyFrameFrames frames;
  frames.primaryFrame = std::move(primary);
  frames.rgbFrame = std::move(rgb);
  frames.depthFrame = std::move(depth);
  frames.depthIsPrimary = depthIsPrimary;
  return slam::createMapperFrameSet(frames, slam::createFrameHelperCache());
}

TEST(GetUndistortedFrame, ReturnsAFrameOfACentredSquarePinholeItself) {
  const auto frame = makeFrame(pinhole(100, 100, 32, 24, 64, 48), grayImage(64, 48));
  EXPECT_EQ(frameSetOf(frame)->getUndistortedFrame(frame), frame);
}

// An off-centre pinhole is moved to the centre: same size and format, equal focal lengths. Frames
// of the same camera in another size get their own table; a shared one would read out of the
// smaller image.
TEST(GetUndistortedFrame, CentresAnOffCentrePinholePerImageSize) {
  const auto camera = pinhole(50, 52, 15, 12, 64, 48);
  const std::shared_ptr<const FrameSet> set = frameSetOf(makeFrame(camera, grayImage(64, 48)));
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{32, 24}, std::pair{64, 48}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto frame = makeFrame(camera, grayImage(w, h, 200), poseAt({1, 2, 3}, 10), 0.5);
    const std::shared_ptr<const Frame> undistorted = set->getUndistortedFrame(frame);
    ASSERT_NE(undistorted, frame);
    const quillmere::Matrix3 k = undistorted->camera()->getIntrinsicMatrix();
    EXPECT_EQ(k[0][0], k[1][1]);
    EXPECT_EQ(k[0][2], w / 2);
    EXPECT_EQ(k[1][2], h / 2);
    EXPECT_EQ(undistorted->image->getWidth(), w);
    EXPECT_EQ(undistorted->image->getHeight(), h);
    EXPECT_EQ(undistorted->image->getColorFormat(), ColorFormat::GRAY);
    EXPECT_EQ(undistorted->depthScale, 0.5);
    EXPECT_EQ(undistorted->cameraPose().pose.position.z, 3.0);
    const cv::Mat pixels = slam::imageView(*undistorted->image);
    EXPECT_EQ(pixels.at<std::uint8_t>(h / 2, w / 2), 200);
  }
}

// The fisheye picture of the simulated room, undistorted, looks as the room does through the
// undistorted pinhole camera. The two sample the texture at different resolutions (the fisheye's
// periphery is coarse, its centre finer than the pinhole's), so fine detail differs; both are
// blurred alike before they are compared. At this blur a half-pixel shift or a 1 % zoom leaves
// only 95 % or 81 % of the pixels within 3 grey levels.
TEST(GetUndistortedFrame, FisheyeImageMatchesThePinholeRenderingOfItsView) {
  sim::SimulatorSettings settings;
  settings.duration = 3.0;
  settings.imageWidth = 320;
  settings.imageHeight = 240;
  settings.cameraKind = sim::CameraKind::KANNALA_BRANDT4;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const std::size_t frameIndex = 50;
  const std::shared_ptr<const Camera> fisheye = api::createCamera(tracker::Camera::build(
      simulator->cameraCalibration(0).modelParameters, settings.imageWidth, settings.imageHeight));
  const auto frame = makeFrame(fisheye, simulator->renderImage(frameIndex, 0));

  const std::shared_ptr<const Frame> undistorted = frameSetOf(frame)->getUndistortedFrame(frame);
  const quillmere::Matrix3 k = undistorted->camera()->getIntrinsicMatrix();
  api::CameraModelParameters parameters;
  parameters.focalLengthX = k[0][0];
  parameters.focalLengthY = k[1][1];
  parameters.principalPointX = k[0][2];
  parameters.principalPointY = k[1][2];
  const std::unique_ptr<tracker::Camera> model =
      tracker::Camera::build(parameters, settings.imageWidth, settings.imageHeight);
  const std::unique_ptr<util::Bitmap> rendered = simulator->renderView(frameIndex, 0, *model);

  const cv::Mat image = slam::imageView(*undistorted->image);
  // Covered: the pixel's ray lands inside the fisheye image, where bilinear samples exist.
  cv::Mat covered(image.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      quillmere::Vector3d ray;
      quillmere::PixelCoordinates source;
      if (undistorted->camera()->pixelToRay({float(x), float(y)}, ray) &&
          fisheye->rayToPixel(ray, source) && source.x >= 0 && source.y >= 0 &&
          source.x < settings.imageWidth - 1 && source.y < settings.imageHeight - 1) {
        covered.at<std::uint8_t>(y, x) = 1;
      } else {
        EXPECT_EQ(image.at<std::uint8_t>(y, x), 0) << x << ", " << y;
      }
    }
  }
  EXPECT_GT(cv::countNonZero(covered), 0.95 * image.total());

  constexpr double kSigma = 3.0;
  constexpr int kReach = 9;  // pixels the blur mixes in: 3 sigma
  cv::Mat blurredImage;
  cv::Mat blurredRendering;
  cv::GaussianBlur(image, blurredImage, cv::Size(0, 0), kSigma);
  cv::GaussianBlur(rendered->asMat(), blurredRendering, cv::Size(0, 0), kSigma);
  cv::Mat inner;  // covered, and no uncovered pixel or image edge within the blur's reach
  cv::erode(covered,
            inner,
            cv::Mat::ones(2 * kReach + 1, 2 * kReach + 1, CV_8UC1),
            cv::Point(-1, -1),
            1,
            cv::BORDER_CONSTANT,
            cv::Scalar(0));
  int compared = 0;
  int close = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      if (inner.at<std::uint8_t>(y, x) == 0) continue;
      ++compared;
      const int difference = std::abs(int(blurredImage.at<std::uint8_t>(y, x)) -
                                      int(blurredRendering.at<std::uint8_t>(y, x)));
      if (difference <= 3) ++close;
    }
  }
  EXPECT_GT(compared, 0.8 * image.total());
  EXPECT_GE(close, 0.99 * compared) << close << " of " << compared;
}

// A distorted camera whose every pixel sees straight ahead: its whole border maps to the centre
// of the pinhole image, and no zoom brings it to the edges.
class StaringCamera final : public Camera {
 public:
  bool pixelToRay(const quillmere::PixelCoordinates&, quillmere::Vector3d& ray) const override {
    ray = {0, 0, 1};
    return true;
  }
  bool rayToPixel(const quillmere::Vector3d&, quillmere::PixelCoordinates& pixel) const override {
    pixel = {1, 1};
    return true;
  }
  quillmere::Matrix3 getIntrinsicMatrix() const override {
    return {{{10, 0, 1}, {0, 10, 1}, {0, 0, 1}}};
  }
  quillmere::Matrix4 getProjectionMatrixOpenGL(double, double) const override { return {}; }
};

TEST(GetUndistortedFrame, RefusesAZoomThatIsNotAboveZero) {
  const auto frame = makeFrame(std::make_shared<StaringCamera>(), grayImage(16, 12));
  EXPECT_THROW(frameSetOf(frame)->getUndistortedFrame(frame), std::runtime_error);
}

// An off-centre pinhole whose every third pixel has no ray, and a wild one at that.
class PatchyCamera final : public Camera {
 public:
  bool pixelToRay(const quillmere::PixelCoordinates& pixel,
                  quillmere::Vector3d& ray) const override {
    if (static_cast<int>(pixel.x + pixel.y) % 3 == 0) {
      ray = {1000, -1000, 1};
      return false;
    }
    return pinhole_->pixelToRay(pixel, ray);
  }
  bool rayToPixel(const quillmere::Vector3d& ray,
                  quillmere::PixelCoordinates& pixel) const override {
    return pinhole_->rayToPixel(ray, pixel);
  }
  quillmere::Matrix3 getIntrinsicMatrix() const override { return pinhole_->getIntrinsicMatrix(); }
  quillmere::Matrix4 getProjectionMatrixOpenGL(double, double) const override { return {}; }

  const std::shared_ptr<const Camera> pinhole_ = pinhole(50, 52, 15, 12, 64, 48);
};

// Border pixels without a ray say nothing about the zoom: the rest of the border gives it.
TEST(GetUndistortedFrame, ZoomComesFromTheBorderPixelsThatHaveRays) {
  const auto patchy = std::make_shared<PatchyCamera>();
  const auto zoom = [](const std::shared_ptr<const Camera>& camera) {
    const auto frame = makeFrame(camera, grayImage(64, 48));
    return frameSetOf(frame)->getUndistortedFrame(frame)->camera()->getIntrinsicMatrix()[0][0];
  };
  EXPECT_EQ(zoom(patchy), zoom(patchy->pinhole_));
}

// The true depth along the target camera's axis of a plane facing it at `distance`, seen by a
// depth camera 0.1 m to its left and turned 5 degrees.
struct PlaneScene {
  static constexpr double kScale = 0.001;  // metres per depth unit
  static constexpr double kDistance = 2.0;
  std::shared_ptr<const Camera> depthCamera = pinhole(40, 40, 40, 30, 80, 60);
  std::shared_ptr<const Camera> targetCamera = pinhole(110, 111, 81.3, 59.1, 160, 120);
  quillmere::Pose depthPose = poseAt({-0.1, 0.02, 0.0}, 5.0);
  quillmere::Pose targetPose = poseAt({0.0, 0.0, 0.0}, 0.0);

  // The depth image of the plane z = kDistance (world = target coordinates).
  std::shared_ptr<util::Bitmap> depthImage() const {
    std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(80, 60, ColorFormat::GRAY16);
    const Eigen::Matrix4d worldFromDepth = matrixOf(depthPose);
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 80; ++x) {
        quillmere::Vector3d ray;
        depthCamera->pixelToRay({float(x), float(y)}, ray);  // a pinhole has every ray
        const Eigen::Vector3d direction = Eigen::Vector3d(ray.x, ray.y, ray.z) / ray.z;
        const Eigen::Vector3d origin = worldFromDepth.topRightCorner<3, 1>();
        const Eigen::Vector3d worldDirection = worldFromDepth.topLeftCorner<3, 3>() * direction;
        // Depth along the depth camera's axis: the scale of its z = 1 ray.
        const double depth = (kDistance - origin.z()) / worldDirection.z();
        image->asMat().at<std::uint16_t>(y, x) =
            static_cast<std::uint16_t>(std::lround(depth / kScale));
      }
    }
    return image;
  }

  static Eigen::Matrix4d matrixOf(const quillmere::Pose& pose) {
    const quillmere::Matrix4 rows = pose.asMatrix();
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) matrix(r, c) = rows[r][c];
    }
    return matrix;
  }
};

TEST(GetAlignedDepthFrame, PlaneAlignedIntoAnotherCameraHasItsTrueDepth) {
  const PlaneScene scene;
  const auto depth =
      makeFrame(scene.depthCamera, scene.depthImage(), scene.depthPose, scene.kScale);
  const auto target = makeFrame(scene.targetCamera, grayImage(160, 120), scene.targetPose);
  const std::shared_ptr<const FrameSet> set = frameSetOf(target, target, depth);

  const std::shared_ptr<const Frame> aligned = set->getAlignedDepthFrame(target);
  ASSERT_EQ(aligned->image->getColorFormat(), ColorFormat::GRAY16);
  EXPECT_EQ(aligned->camera(), scene.targetCamera);
  EXPECT_EQ(aligned->depthScale, scene.kScale);
  const cv::Mat pixels = slam::imageView(*aligned->image);
  ASSERT_EQ(pixels.cols, 160);
  ASSERT_EQ(pixels.rows, 120);
  const int trueValue = static_cast<int>(std::lround(scene.kDistance / scene.kScale));
  int covered = 0;
  for (int y = 0; y < pixels.rows; ++y) {
    for (int x = 0; x < pixels.cols; ++x) {
      const int value = pixels.at<std::uint16_t>(y, x);
      if (value == 0) continue;
      ++covered;
      EXPECT_LE(std::abs(value - trueValue), 1) << x << ", " << y;
    }
  }
  EXPECT_GT(covered, 0.95 * pixels.total());

  // The same camera elsewhere: the transform follows the frames, not the first call.
  const auto moved = makeFrame(scene.targetCamera, grayImage(160, 120), poseAt({0, 0, -0.5}, 0));
  const cv::Mat farther = slam::imageView(*set->getAlignedDepthFrame(moved)->image);
  EXPECT_NEAR(farther.at<std::uint16_t>(60, 80), trueValue + 500, 1);
}

// Four depth pixels per target pixel (the target has half the resolution, same pose): the
// nearest value wins, 0 contributes nothing and a pixel nothing reaches stays 0. The scale is a
// power of two, so values come back exactly.
TEST(GetAlignedDepthFrame, NearestDepthWinsWhereSeveralLand) {
  const double scale = 1.0 / 1024.0;
  const auto depthCamera = pinhole(4, 4, 2, 2, 4, 4);
  const auto targetCamera = pinhole(2, 2, 1, 1, 2, 2);
  std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(4, 4, ColorFormat::GRAY16);
  const std::uint16_t values[4][4] = {
      {3000, 2000, 900, 0}, {2500, 2600, 0, 0}, {0, 0, 0, 0}, {700, 800, 0, 5000}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) image->asMat().at<std::uint16_t>(y, x) = values[y][x];
  }
  const auto depth = makeFrame(depthCamera, image, poseAt({0, 0, 0}, 0), scale);
  const auto target = makeFrame(targetCamera, grayImage(2, 2));
  const cv::Mat aligned =
      slam::imageView(*frameSetOf(target, nullptr, depth)->getAlignedDepthFrame(target)->image);
  EXPECT_EQ(aligned.at<std::uint16_t>(0, 0), 2000);
  EXPECT_EQ(aligned.at<std::uint16_t>(0, 1), 900);
  EXPECT_EQ(aligned.at<std::uint16_t>(1, 0), 700);
  EXPECT_EQ(aligned.at<std::uint16_t>(1, 1), 5000);
}

// Depths the target cannot hold are left out: behind it, or of 65536 units and more, which would
// wrap round to a near value. The depth image holds 65 m on its left half and 2 m on its right.
TEST(GetAlignedDepthFrame, LeavesOutDepthsBehindTheTargetOrPastItsRange) {
  const double scale = 0.001;
  const auto camera = pinhole(4, 4, 4, 4, 8, 8);
  std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(8, 8, ColorFormat::GRAY16);
  image->asMat().colRange(0, 4).setTo(65000);
  image->asMat().colRange(4, 8).setTo(2000);
  const auto depth = makeFrame(camera, image, poseAt({0, 0, 0}, 0), scale);
  struct Case {
    const char* name;
    double targetZ;     // along the common axis
    int expectedValue;  // the only depth left, in units
  };
  const Case cases[] = {
      {"1 m behind the depth camera: 65 m becomes 66 m", -1.0, 3000},
      {"2.5 m ahead of it: 2 m lies behind the target", 2.5, 62500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = makeFrame(camera, grayImage(8, 8), poseAt({0, 0, c.targetZ}, 0));
    const cv::Mat aligned =
        slam::imageView(*frameSetOf(target, nullptr, depth)->getAlignedDepthFrame(target)->image);
    int covered = 0;
    for (auto it = aligned.begin<std::uint16_t>(); it != aligned.end<std::uint16_t>(); ++it) {
      if (*it == 0) continue;
      ++covered;
      EXPECT_NEAR(*it, c.expectedValue, 1);
    }
    EXPECT_GT(covered, 0);
  }
}

TEST(GetAlignedDepthFrame, ReturnsPrimaryDepthForTheColourCameraItself) {
  const auto camera = pinhole(50, 50, 32, 24, 64, 48);
  const auto primary = makeFrame(camera, grayImage(64, 48));
  const std::shared_ptr<const quillmere::Bitmap> depthImage =
      util::Bitmap::createZeroed(64, 48, ColorFormat::GRAY16);
  const auto depth = makeFrame(camera, depthImage, poseAt({0, 0, 0}, 0), 0.001);
  const std::shared_ptr<const FrameSet> set = frameSetOf(primary, primary, depth, true);
  EXPECT_EQ(set->getAlignedDepthFrame(primary), depth);
  // Without the colour frame there is nothing to tell that the depth is aligned.
  const auto other = makeFrame(camera, grayImage(64, 48));
  const std::shared_ptr<const FrameSet> noColour = frameSetOf(other, nullptr, depth, true);
  EXPECT_NE(noColour->getAlignedDepthFrame(other), depth);
}

// Frames without images are what every output after a key frame's first carries.
TEST(FrameSetOperations, RefuseFramesTheyCannotWorkOn) {
  const auto camera = pinhole(50, 50, 30, 20, 64, 48);
  const auto frame = makeFrame(camera, grayImage(64, 48));
  const auto imageless = makeFrame(camera, nullptr);
  const auto emptyImage = makeFrame(camera, util::Bitmap::createEmpty());
  const auto depth = makeFrame(
      camera, util::Bitmap::createZeroed(64, 48, ColorFormat::GRAY16), poseAt({0, 0, 0}, 0), 0.001);
  const auto imagelessDepth = makeFrame(camera, nullptr, poseAt({0, 0, 0}, 0), 0.001);
  const auto withDepth = frameSetOf(frame, frame, depth);
  const auto withoutDepth = frameSetOf(frame, frame);
  const auto withImagelessDepth = frameSetOf(frame, frame, imagelessDepth);

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const char* nullFrame = "getUndistortedFrame called with null distortedFrame";
  const char* nullTarget = "getAlignedDepthFrame called with null target";
  const char* nullDepth = "getAlignedDepthFrame called with null depth frame";
  const Case cases[] = {
      {"undistort null", [&] { withDepth->getUndistortedFrame(nullptr); }, nullFrame},
      {"undistort without image", [&] { withDepth->getUndistortedFrame(imageless); }, nullFrame},
      {"undistort empty image", [&] { withDepth->getUndistortedFrame(emptyImage); }, nullFrame},
      {"align into null", [&] { withDepth->getAlignedDepthFrame(nullptr); }, nullTarget},
      {"align into imageless", [&] { withDepth->getAlignedDepthFrame(imageless); }, nullTarget},
      {"align without depth", [&] { withoutDepth->getAlignedDepthFrame(frame); }, nullDepth},
      {"align imageless depth",
       [&] { withImagelessDepth->getAlignedDepthFrame(frame); },
       nullDepth},
      {"align colour as depth",
       [&] {
         const std::shared_ptr<const quillmere::Bitmap> colour =
             util::Bitmap::createZeroed(64, 48, ColorFormat::RGB);
         frameSetOf(frame, nullptr, makeFrame(camera, colour))->getAlignedDepthFrame(frame);
       },
       "getAlignedDepthFrame: the depth image is not GRAY or GRAY16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
