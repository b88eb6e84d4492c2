/*
 * Checks the KANNALA_BRANDT camera through the tracker::Camera interface: where the field of view
 * cuts off, what the principal point maps to and how pixel radius follows from ray angle.
 * buildFisheye makes the cameras, and normalized removes principal point and focal lengths so that
 * a pixel's radius can be compared with an angle. Expected values come from closed formulas or,
 * for the 18-coefficient camera, from one built without coefficients.
 */
#include "tracker/camera/fisheye_camera.hpp"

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

const Eigen::Vector2d kPrincipalPoint(testsupport::kTestPrincipalPointX,
                                      testsupport::kTestPrincipalPointY);

// Every call passes the same camera model, so the length of `coefficients` is what separates the
// variants tested here: empty, 4 entries or 18.
std::unique_ptr<tracker::Camera> buildFisheye(double focalLength,
                                              std::vector<double> coefficients,
                                              float fieldOfViewDegrees) {
  return tracker::Camera::build(
      testsupport::testCameraParameters(tracker::CameraModel::KANNALA_BRANDT,
                                        focalLength,
                                        std::move(coefficients),
                                        fieldOfViewDegrees),
      kTestImageWidth,
      kTestImageHeight);
}

// The normalised image point of a pixel, fx = `focalLength`, fy = 1.03 fx.
Eigen::Vector2d normalized(const Eigen::Vector2d& pixel, double focalLength) {
  return Eigen::Vector2d(
      (pixel.x() - kPrincipalPoint.x()) / focalLength,
      (pixel.y() - kPrincipalPoint.y()) / (focalLength * testsupport::kTestAspectRatio));
}

}  // namespace

// Beyond the largest radius r(theta max) the pixel is refused, and the ray written is the one at
// exactly theta max in the pixel's direction; just inside, it is accepted. The pixels lie inside
// the image, so isValidPixel must refuse them through the field of view.
TEST(KannalaBrandt4Camera, BeyondTheMaximumRadiusGivesTheRayAtTheFieldLimit) {
  const double focalLength = 20.0;
  const double thetaMax = 50.0 / 180.0 * M_PI;  // half of the 100 degree field
  struct Case {
    const char* name;
    std::vector<double> coefficients;
    double maxRadius;  // r(theta max), normalised
  };
  const double t2 = thetaMax * thetaMax;
  // The equidistant limit is 0.8727, which is 17.45 px across at f = 20 and 1.03 times that, 17.98
  // px, down. The distorted one is 0.9015, or 18.03 px across, so a limit taken from the bare
  // angle would fail the second case.
  const Case cases[] = {
      {"equidistant", {}, thetaMax},
      {"distorted",
       {0.05, -0.01, 0.002, -0.0003},
       thetaMax * (1.0 + t2 * (0.05 + t2 * (-0.01 + t2 * (0.002 + t2 * -0.0003))))},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<tracker::Camera> camera =
        buildFisheye(focalLength, c.coefficients, 100.0f);
    // Unit vectors, so that the length of `point` is the wanted radius and the same vector can be
    // scaled by sin(theta max) for the expected ray.
    for (const Eigen::Vector2d& direction :
         {Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d(-0.6, -0.8), Eigen::Vector2d(0.0, 1.0)}) {
      // A thousandth either side of the limit is about 0.017 px: tight enough to catch a misplaced
      // limit, wide enough that rounding does not decide the result.
      for (const double radiusFactor : {0.999, 1.001}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", direction " << direction.transpose()
                                          << ", radius factor " << radiusFactor);
        const Eigen::Vector2d point = radiusFactor * c.maxRadius * direction;
        const Eigen::Vector2d pixel(
            kPrincipalPoint.x() + focalLength * point.x(),
            kPrincipalPoint.y() + focalLength * testsupport::kTestAspectRatio * point.y());
        ASSERT_TRUE(pixel.x() > 0 && pixel.x() < kTestImageWidth - 1 && pixel.y() > 0 &&
                    pixel.y() < kTestImageHeight - 1);
        Eigen::Vector3d ray;
        const bool inside = radiusFactor < 1.0;
        EXPECT_EQ(camera->pixelToRay(pixel, ray), inside);
        EXPECT_EQ(camera->isValidPixel(pixel), inside);
        if (!inside) {
          // A ray at angle theta from the z axis has z = cos(theta) and a sideways part of length
          // sin(theta). For direction (1, 0) that is (0.766, 0, 0.643).
          const Eigen::Vector3d atLimit(std::sin(thetaMax) * direction.x(),
                                        std::sin(thetaMax) * direction.y(),
                                        std::cos(thetaMax));
          EXPECT_TRUE(ray.isApprox(atLimit, 1e-12)) << ray.transpose();
        }
      }
    }
  }
}

// At radius 0 a pixel has no direction, and dividing by the radius would give 0/0. The comparisons
// are exact, so the axis must come out without any rounding, with and without distortion.
TEST(KannalaBrandt4Camera, PrincipalPointIsTheOpticalAxis) {
  for (const std::vector<double>& coefficients :
       {std::vector<double>{}, std::vector<double>{0.05, -0.01, 0.002, -0.0003}}) {
    SCOPED_TRACE(coefficients.size());
    const std::unique_ptr<tracker::Camera> camera = buildFisheye(20.0, coefficients, 180.0f);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(kPrincipalPoint, ray));
    EXPECT_EQ(ray, Eigen::Vector3d(0.0, 0.0, 1.0));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.0, 0.0, 1.0), pixel));
    EXPECT_EQ(pixel, kPrincipalPoint);
  }
}

// Without coefficients the normalised radius is the angle itself (pixel radius f * theta).
TEST(KannalaBrandt4Camera, EquidistantRadiusIsTheAngle) {
  // Half of the field is 80 degrees or 1.396 rad, so the largest angle, 1.3, is still inside it.
  // There the pixel lies 7.8 px across and 10.71 px down from the principal point, which
  // normalises to (0.78, 1.04), of length 1.3.
  const std::unique_ptr<tracker::Camera> camera = buildFisheye(10.0, {}, 160.0f);
  for (const double theta : {0.1, 0.7, 1.3}) {
    SCOPED_TRACE(theta);
    const Eigen::Vector3d ray(std::sin(theta) * 0.6, std::sin(theta) * 0.8, std::cos(theta));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(ray, pixel));
    EXPECT_NEAR(normalized(pixel, 10.0).norm(), theta, 1e-12);
    Eigen::Vector3d back;
    ASSERT_TRUE(camera->pixelToRay(pixel, back));
    EXPECT_TRUE(back.isApprox(ray, 1e-12)) << back.transpose();
  }
}

// With every coefficient 0 the 18-coefficient model is the equidistant one, up to normalised
// radius 1, where its iteration leaves the unit disc and fails.
TEST(KannalaBrandt18Camera, WithZeroCoefficientsIsEquidistantInsideTheUnitDisc) {
  const double focalLength = 20.0;
  // Half of this field is 1.571 rad, beyond radius 1, so refusals between the two come from the
  // iteration and not from the field limit. Radius 1 is 20 px across and 20.6 px down.
  const std::unique_ptr<tracker::Camera> model18 =
      buildFisheye(focalLength, std::vector<double>(18, 0.0), 180.0f);
  const std::unique_ptr<tracker::Camera> equidistant = buildFisheye(focalLength, {}, 180.0f);
  int compared = 0;
  int beyondUnitRadius = 0;
  for (double y = 0.0; y < kTestImageHeight; y += 1.5) {
    for (double x = 0.0; x < kTestImageWidth; x += 1.5) {
      const Eigen::Vector2d pixel(x, y);
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      const double radius = normalized(pixel, focalLength).norm();
      Eigen::Vector3d ray;
      if (radius > 1.0 + 1e-9) {
        EXPECT_FALSE(model18->pixelToRay(pixel, ray));
        ++beyondUnitRadius;
        continue;
      }
      // This close to radius 1 rounding may tip the result either way, so neither outcome is
      // demanded.
      if (radius > 1.0 - 1e-9) {
        continue;
      }
      Eigen::Vector3d expected;
      ASSERT_TRUE(equidistant->pixelToRay(pixel, expected));
      ASSERT_TRUE(model18->pixelToRay(pixel, ray));
      EXPECT_TRUE(ray.isApprox(expected, 1e-9)) << ray.transpose();
      Eigen::Vector2d back;
      // Projects the equidistant camera's ray instead of model18's own, so that errors cancelling
      // out in a round trip would still show.
      ASSERT_TRUE(model18->rayToPixel(expected, back));
      EXPECT_TRUE(back.isApprox(pixel, 1e-9)) << back.transpose();
      ++compared;
    }
  }
  // Both counts guard against a grid that misses one of the regions, which would let the test pass
  // without checking it.
  EXPECT_GT(compared, 100);
  EXPECT_GT(beyondUnitRadius, 100);
}
