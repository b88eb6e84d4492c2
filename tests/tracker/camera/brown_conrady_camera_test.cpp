/*
 * Tests the Brown-Conrady camera with all eight coefficients at zero, where it has to agree with a
 * plain pinhole. One test compares rays and pixels with a pinhole built from the same calibration,
 * the other places rays just inside and just outside the field of view and compares both
 * directions with trigonometry.
 */
#include "tracker/camera/brown_conrady_camera.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_round_trip.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using testsupport::kTestImageHeight;
using testsupport::kTestImageWidth;

// Focal length 20 goes into every camera built here; the field of view test repeats the number as
// fx.
std::unique_ptr<tracker::Camera> build(tracker::CameraModel model,
                                       std::vector<double> coefficients,
                                       float fieldOfViewDegrees) {
  return tracker::Camera::build(
      testsupport::testCameraParameters(model, 20.0, std::move(coefficients), fieldOfViewDegrees),
      kTestImageWidth,
      kTestImageHeight);
}

}  // namespace

TEST(BrownConradyCamera, WithoutDistortionOverTheFullFieldMapsLikeAPinhole) {
  const std::unique_ptr<tracker::Camera> brownConrady =
      build(tracker::CameraModel::BROWN_CONRADY, std::vector<double>(8, 0.0), 180.0f);
  const std::unique_ptr<tracker::Camera> pinhole = build(tracker::CameraModel::PINHOLE, {}, 180.0f);
  // The grid starts ten pixels outside the image and ends beyond its far side: neither mapping may
  // refuse a pixel for lying outside.
  for (double y = -10.0; y < kTestImageHeight + 10; y += 3.5) {
    for (double x = -10.0; x < kTestImageWidth + 10; x += 3.5) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      Eigen::Vector3d expected;
      Eigen::Vector3d ray;
      ASSERT_TRUE(pinhole->pixelToRay(Eigen::Vector2d(x, y), expected));
      ASSERT_TRUE(brownConrady->pixelToRay(Eigen::Vector2d(x, y), ray));
      EXPECT_TRUE(ray.isApprox(expected, 1e-14));
      Eigen::Vector2d pixel;
      // The pinhole's ray is projected, so two matching errors within the Brown-Conrady camera
      // cannot cancel out.
      ASSERT_TRUE(brownConrady->rayToPixel(expected, pixel));
      EXPECT_TRUE(pixel.isApprox(Eigen::Vector2d(x, y), 1e-12));
    }
  }
}

// With a 140 degree field a ray more than 70 degrees off the axis is refused both ways, and
// pixelToRay still writes the ray it found.
TEST(BrownConradyCamera, FieldOfViewLimitsBothDirections) {
  const std::unique_ptr<tracker::Camera> camera =
      build(tracker::CameraModel::BROWN_CONRADY, std::vector<double>(8, 0.0), 140.0f);
  const double fx = 20.0;
  for (const double angleDegrees : {69.9, 70.1}) {
    SCOPED_TRACE(angleDegrees);
    const bool inside = angleDegrees < 70.0;
    const double angle = angleDegrees / 180.0 * M_PI;
    const Eigen::Vector3d expectedRay(std::sin(angle), 0.0, std::cos(angle));
    // At 69.9 degrees the tangent is about 2.733, so the pixel lies about 54.7 to the right of the
    // principal point.
    const Eigen::Vector2d pixel(testsupport::kTestPrincipalPointX + fx * std::tan(angle),
                                testsupport::kTestPrincipalPointY);
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    EXPECT_EQ(camera->pixelToRay(pixel, ray), inside);
    EXPECT_TRUE(ray.isApprox(expectedRay, 1e-12)) << ray.transpose();
    Eigen::Vector2d projected;
    EXPECT_EQ(camera->rayToPixel(expectedRay, projected), inside);
  }
}
