/*
 * Compares an OMNIDIR camera with a PINHOLE camera of the same focal length, pixel by pixel over
 * the image. The pinhole supplies the expected ray, and that ray's angle to the axis decides
 * whether the other camera must accept or refuse.
 */
#include "tracker/camera/omnidir_camera.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_round_trip.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using testsupport::kTestImageHeight;
using testsupport::kTestImageWidth;

// xi = 0 puts the projection centre in the sphere's centre: a pinhole whose rays stop at half of
// the field of view (50 degrees here).
TEST(OmnidirCamera, WithZeroXiAndNoDistortionIsAPinholeLimitedToTheField) {
  const double focalLength = 20.0;
  const std::unique_ptr<tracker::Camera> omnidir = tracker::Camera::build(
      testsupport::testCameraParameters(
          tracker::CameraModel::OMNIDIR, focalLength, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 100.0f),
      kTestImageWidth,
      kTestImageHeight);
  const std::unique_ptr<tracker::Camera> pinhole = tracker::Camera::build(
      testsupport::testCameraParameters(tracker::CameraModel::PINHOLE, focalLength, {}, 100.0f),
      kTestImageWidth,
      kTestImageHeight);
  const double cosHalfField = std::cos(50.0 / 180.0 * M_PI);
  int inside = 0;
  int outside = 0;
  for (double y = 0.0; y < kTestImageHeight; y += 1.5) {
    for (double x = 0.0; x < kTestImageWidth; x += 1.5) {
      const Eigen::Vector2d pixel(x, y);
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      Eigen::Vector3d expected;
      // The pinhole must give a ray for every pixel, even those past the 100 degree field it was
      // also built with; otherwise there would be no reference outside the limit.
      ASSERT_TRUE(pinhole->pixelToRay(pixel, expected));
      // Skip the rounding band at the limit.
      if (std::abs(expected.z() - cosHalfField) < 1e-9) {
        continue;
      }
      // For a unit ray z is the cosine of its angle to the axis, so a larger z means a smaller
      // angle. The limit, z = 0.643, lies 20 tan(50 degrees) = 23.8 px across from the principal
      // point.
      const bool inField = expected.z() > cosHalfField;
      Eigen::Vector3d ray;
      EXPECT_EQ(omnidir->pixelToRay(pixel, ray), inField);
      Eigen::Vector2d back;
      EXPECT_EQ(omnidir->rayToPixel(expected, back), inField);
      if (inField) {
        EXPECT_TRUE(ray.isApprox(expected, 1e-12)) << ray.transpose();
        EXPECT_TRUE(back.isApprox(pixel, 1e-12)) << back.transpose();
        ++inside;
      } else {
        ++outside;
      }
    }
  }
  EXPECT_GT(inside, 100);
  EXPECT_GT(outside, 100);
}
