#include "tracker/camera/cylindrical_camera.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_round_trip.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <memory>

namespace {

std::unique_ptr<tracker::Camera> buildCylindrical(float fieldOfViewDegrees) {
  return tracker::Camera::build(
      testsupport::testCameraParameters(
          tracker::CameraModel::CYLINDRICAL, 40.0, {}, fieldOfViewDegrees),
      testsupport::kTestImageWidth,
      testsupport::kTestImageHeight);
}

}  // namespace

// Columns are limited only by the horizontal angle (half of 200 degrees: 1.745 rad, 69.8 px
// either side of the principal point), rows by the image, rounded halves away from zero.
TEST(CylindricalCamera, ValidPixelsAreLimitedByAngleAcrossAndByRowsDown) {
  const std::unique_ptr<tracker::Camera> camera = buildCylindrical(200.0f);
  const int height = testsupport::kTestImageHeight;
  struct Case {
    Eigen::Vector2d pixel;
    bool valid;
  };
  const Case cases[] = {
      {{-30.0, 10.0}, true},
      {{95.0, 10.0}, true},
      {{-40.0, 10.0}, false},
      {{110.0, 10.0}, false},
      {{10.0, -0.4}, true},
      {{10.0, -0.5}, false},
      {{10.0, height - 0.51}, true},
      {{10.0, height - 0.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pixel.transpose());
    EXPECT_EQ(camera->isValidPixel(c.pixel), c.valid);
  }
}

TEST(CylindricalCamera, RefusesRaysAlongTheCylinderAxis) {
  const std::unique_ptr<tracker::Camera> camera = buildCylindrical(140.0f);
  for (const Eigen::Vector3d& ray : {Eigen::Vector3d(0.0, 1.0, 0.0),
                                     Eigen::Vector3d(0.0, -2.0, 0.0),
                                     Eigen::Vector3d(1e-7, 1.0, 0.0)}) {
    SCOPED_TRACE(::testing::Message() << ray.transpose());
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera->rayToPixel(ray, pixel));
  }
  // Just off the axis the ray still has a direction.
  Eigen::Vector2d pixel;
  EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(1e-5, 1.0, 0.0), pixel));
}
