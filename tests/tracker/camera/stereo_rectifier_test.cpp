#include "tracker/camera/stereo_rectifier.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/synthetic_stereo_rig.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The front end at its defaults: stereo on.
const odometry::TrackerStereoParameters kStereo;

api::CameraModelParameters pinhole(double focalLength, double cx, double cy) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = focalLength;
  parameters.focalLengthY = focalLength;
  parameters.principalPointX = cx;
  parameters.principalPointY = cy;
  return parameters;
}

// IMU-to-camera matrices of a rig whose second camera sits `baseline` metres right of the first,
// both looking along the IMU's z axis.
std::vector<Eigen::Matrix4d> horizontalRig(double baseline) {
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second(0, 3) = -baseline;
  return {Eigen::Matrix4d::Identity(), second};
}

Eigen::Vector2d principalPoint(const tracker::Camera& camera) {
  const api::CameraModelParameters p = camera.getParameters();
  return Eigen::Vector2d(p.principalPointX, p.principalPointY);
}

// The point that `q` gives a rectified pixel of camera 0 with disparity d.
Eigen::Vector3d reproject(const Eigen::Matrix4d& q, double x, double y, double d) {
  const Eigen::Vector4d h = q * Eigen::Vector4d(x, y, d, 1.0);
  return h.head<3>() / h.w();
}

}  // namespace

// Two identical pinhole cameras side by side (a 640 x 400 image, f 500, 0.1 m apart): the sizes,
// focal lengths and principal points of the rectified cameras, and Q, which must place a point
// seen at disparity d at depth f b / d straight ahead of the rectified principal point. Each
// option changes one of them.
TEST(StereoRectifier, SizesFocalLengthsAndQFollowTheOptions) {
  constexpr double kBaseline = 0.1;
  constexpr double kFocalLength = 500.0;
  struct Case {
    const char* name;
    int targetWidth;
    float zoom;
    float shift;
    int expectedWidth;
    int expectedHeight;
    double expectedFocalLength;
  };
  const Case cases[] = {
      {"defaults", 0, 1.0f, 0.0f, 640, 400, kFocalLength},
      {"target width 320", 320, 1.0f, 0.0f, 320, 200, kFocalLength / 2},
      {"zoom 2", 0, 2.0f, 0.0f, 640, 400, 2 * kFocalLength},
      {"horizontal shift 0.1", 0, 1.0f, 0.1f, 640, 400, kFocalLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRectificationParameters parameters;
    parameters.rectificationTargetWidth = c.targetWidth;
    parameters.rectificationZoom = c.zoom;
    parameters.rectificationShiftHorizontal = c.shift;
    const auto rectifier = tracker::StereoRectifier::create(640,
                                                            400,
                                                            pinhole(kFocalLength, 319.5, 199.5),
                                                            pinhole(kFocalLength, 319.5, 199.5),
                                                            horizontalRig(kBaseline),
                                                            kStereo,
                                                            parameters);
    ASSERT_NE(rectifier, nullptr);
    const auto [first, second] = rectifier->getRectifiedCameras();
    for (const tracker::Camera* camera : {first.get(), second.get()}) {
      int width = 0;
      int height = 0;
      camera->getImageSize(width, height);
      EXPECT_EQ(width, c.expectedWidth);
      EXPECT_EQ(height, c.expectedHeight);
      EXPECT_NEAR(camera->getFocalLength(), c.expectedFocalLength, 1e-6);
      // No rotation is needed for a rig that is already aligned.
      EXPECT_TRUE(camera->getRotation().isIdentity(1e-9));
    }
    const double f = c.expectedFocalLength;
    // The shift moves the images apart by shift f each.
    const Eigen::Vector2d offset(c.shift * f, 0.0);
    const Eigen::Vector2d centre = principalPoint(*first) - offset;
    EXPECT_TRUE((principalPoint(*second) + offset).isApprox(centre, 1e-9));

    const Eigen::Matrix4d q = rectifier->getDisparityToDepthMatrix();
    for (const double depth : {1.0, 4.0}) {
      // A point ahead of the principal point, at a disparity that includes the shifts.
      const double disparity = f * kBaseline / depth + 2.0 * c.shift * f;
      const Eigen::Vector3d straightAhead =
          reproject(q, principalPoint(*first).x(), principalPoint(*first).y(), disparity);
      EXPECT_TRUE(straightAhead.isApprox(Eigen::Vector3d(0.0, 0.0, depth), 1e-9))
          << straightAhead.transpose();
      // A pixel 50 to the right sees the point 50 / f of its depth to the right.
      const Eigen::Vector3d right =
          reproject(q, principalPoint(*first).x() + 50.0, principalPoint(*first).y(), disparity);
      EXPECT_NEAR(right.x(), 50.0 / f * depth, 1e-9);
    }
  }
}

// A rig with rotation and distortion, undistorted and rectified through the camera models: each
// dot on a plane 2 m away must appear on the same row in both rectified images (within half a
// pixel) and where the rectified cameras project it.
TEST(StereoRectifier, UndistortedPairHasAlignedRows) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  std::vector<Eigen::Vector3d> dots;
  for (double y = -0.7; y <= 0.71; y += 0.35) {
    for (double x = -1.2; x <= 1.21; x += 0.3) {
      dots.emplace_back(x, y, 2.0);
    }
  }
  const synthetic::TexturedPlane plane = synthetic::dotPlane(2.0, dots);

  odometry::TrackerRectificationParameters parameters;
  parameters.useRectification = true;
  const auto rectifier = tracker::StereoRectifier::create(synthetic::kRigWidth,
                                                          synthetic::kRigHeight,
                                                          rig.cameras[0]->getParameters(),
                                                          rig.cameras[1]->getParameters(),
                                                          rig.imuToCameras,
                                                          kStereo,
                                                          parameters);
  const auto [first, second] = rectifier->getRectifiedCameras();
  const std::shared_ptr<const tracker::Camera> rectified[2] = {first, second};
  cv::Mat images[2];
  for (int i = 0; i < 2; ++i) {
    cv::Mat source = synthetic::renderPlane(rig, i, plane);
    const auto undistorter = tracker::Undistorter::create(rectified[i], parameters);
    images[i] = undistorter->undistort(*util::Bitmap::fromOpenCV(source), rig.cameras[i])
                    .second->asMat()
                    .clone();
  }

  int measured = 0;
  for (const Eigen::Vector3d& dot : dots) {
    Eigen::Vector2d expected[2];
    ASSERT_TRUE(rectified[0]->rayToPixel(dot, expected[0]));
    ASSERT_TRUE(rectified[1]->rayToPixel(rig.toCamera(1, dot), expected[1]));
    Eigen::Vector2d centroid[2];
    bool inside = true;
    for (int i = 0; i < 2; ++i) {
      // Intensity centroid in a window of 6 pixels around the expected position.
      const cv::Rect window(static_cast<int>(std::round(expected[i].x())) - 6,
                            static_cast<int>(std::round(expected[i].y())) - 6,
                            13,
                            13);
      if ((window & cv::Rect(0, 0, images[i].cols, images[i].rows)) != window) {
        inside = false;
        break;
      }
      const cv::Moments moments = cv::moments(images[i](window));
      centroid[i] = Eigen::Vector2d(window.x + moments.m10 / moments.m00,
                                    window.y + moments.m01 / moments.m00);
      EXPECT_LT((centroid[i] - expected[i]).norm(), 0.5)
          << "camera " << i << " dot " << dot.transpose();
    }
    if (!inside) continue;
    ++measured;
    EXPECT_LT(std::abs(centroid[0].y() - centroid[1].y()), 0.5) << dot.transpose();
  }
  // Most of the dots must be in view, or the check above proves little.
  EXPECT_GE(measured, 30);
}

TEST(StereoRectifier, RefusesCamerasAtTheSamePlace) {
  const odometry::TrackerRectificationParameters parameters;
  const std::vector<Eigen::Matrix4d> same = {Eigen::Matrix4d::Identity(),
                                             Eigen::Matrix4d::Identity()};
  EXPECT_THAT(
      [&] {
        tracker::StereoRectifier::create(64,
                                         48,
                                         pinhole(50.0, 32.0, 24.0),
                                         pinhole(50.0, 32.0, 24.0),
                                         same,
                                         kStereo,
                                         parameters);
      },
      testing::ThrowsMessage<std::runtime_error>(
          testing::StrEq("Stereo rectifier requires non-zero translation between cameras.")));
  const std::vector<Eigen::Matrix4d> one = {Eigen::Matrix4d::Identity()};
  EXPECT_THROW(
      tracker::StereoRectifier::create(
          64, 48, pinhole(50.0, 32.0, 24.0), pinhole(50.0, 32.0, 24.0), one, kStereo, parameters),
      std::out_of_range);
}

// Without stereo there is no pair: no rectifier instead of one from a degenerate second camera.
TEST(StereoRectifier, GivesNoneWithoutStereo) {
  odometry::TrackerStereoParameters mono;
  mono.useStereo = false;
  const odometry::TrackerRectificationParameters parameters;
  EXPECT_EQ(tracker::StereoRectifier::create(64,
                                             48,
                                             pinhole(50.0, 32.0, 24.0),
                                             pinhole(50.0, 32.0, 24.0),
                                             horizontalRig(0.1),
                                             mono,
                                             parameters),
            nullptr);
}
