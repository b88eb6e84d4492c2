/*
 * Checks the PINHOLE camera built by buildPinhole: the optical axis, rays it cannot project,
 * near-identity rotations and all-zero distortion. Many comparisons are exact on purpose, because
 * these cases promise untouched values and not merely close ones. Loosening them to a tolerance
 * would hide the rounding they are there to catch.
 */
#include "tracker/camera/pinhole_camera.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_round_trip.hpp"
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using testsupport::kTestImageHeight;
using testsupport::kTestImageWidth;

// A null `rotation` builds an unrotated camera, which the other tests rely on as the default.
std::unique_ptr<tracker::Camera> buildPinhole(std::vector<double> coefficients,
                                              const Eigen::Matrix3d* rotation = nullptr) {
  return tracker::Camera::build(
      testsupport::testCameraParameters(
          tracker::CameraModel::PINHOLE, 40.0, std::move(coefficients), 180.0f),
      kTestImageWidth,
      kTestImageHeight,
      rotation);
}

const Eigen::Vector2d kPrincipalPoint(testsupport::kTestPrincipalPointX,
                                      testsupport::kTestPrincipalPointY);

}  // namespace

TEST(PinholeCamera, PrincipalPointIsTheOpticalAxis) {
  const std::unique_ptr<tracker::Camera> camera = buildPinhole({});
  Eigen::Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay(kPrincipalPoint, ray));
  EXPECT_EQ(ray, Eigen::Vector3d(0.0, 0.0, 1.0));
  Eigen::Vector2d pixel;
  ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.0, 0.0, 1.0), pixel));
  EXPECT_EQ(pixel, kPrincipalPoint);
}

TEST(PinholeCamera, RefusesRaysAtOrBehindTheImagePlaneWithoutWriting) {
  const std::unique_ptr<tracker::Camera> camera = buildPinhole({-0.2, 0.05, -0.001});
  // One ray behind the camera, one in the plane z = 0 and one of zero length. With z = 0 the
  // division by z has no finite result, so these must be turned away before it.
  for (const Eigen::Vector3d& ray : {Eigen::Vector3d(0.0, 0.0, -1.0),
                                     Eigen::Vector3d(1.0, 0.0, 0.0),
                                     Eigen::Vector3d(0.0, 0.0, 0.0)}) {
    SCOPED_TRACE(::testing::Message() << ray.transpose());
    // The fill value -7 marks both outputs, so a write that happens before the refusal is
    // detected.
    Eigen::Vector2d pixel(-7.0, -7.0);
    Eigen::Matrix<double, 2, 3> jacobian = Eigen::Matrix<double, 2, 3>::Constant(-7.0);
    EXPECT_FALSE(camera->rayToPixel(ray, pixel, &jacobian));
    EXPECT_EQ(pixel, Eigen::Vector2d(-7.0, -7.0));
    EXPECT_EQ(jacobian, (Eigen::Matrix<double, 2, 3>::Constant(-7.0)));
  }
}

// A rotation within 1e-8 (Frobenius norm of R - I) of the identity is rounding noise and gives
// the exact identity, so such a camera maps exactly like an unrotated one; a larger one is kept.
TEST(PinholeCamera, DropsRotationsWithinRoundingOfTheIdentity) {
  struct Case {
    double angle;  // radians; the Frobenius norm of R - I is about sqrt(2) times the angle
    bool kept;
  };
  // The threshold falls between the two middle cases: 5e-9 gives a norm of about 7.1e-9 and is
  // dropped, 1e-8 gives about 1.41e-8 and is kept.
  const Case cases[] = {{0.0, false}, {5e-9, false}, {1e-8, true}, {1e-3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    // AngleAxisd needs a unit axis; without normalized() the matrix would not be a rotation and
    // its distance from the identity would not follow the angle.
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(c.angle, Eigen::Vector3d(1.0, 1.0, 0.0).normalized()).toRotationMatrix();
    const std::unique_ptr<tracker::Camera> camera = buildPinhole({}, &rotation);
    if (c.kept) {
      // Exact equality: a rotation that is kept must be stored as given, not re-orthonormalised or
      // rounded.
      EXPECT_EQ(camera->getRotation(), rotation);
    } else {
      EXPECT_EQ(camera->getRotation(), Eigen::Matrix3d::Identity());
      Eigen::Vector3d ray;
      ASSERT_TRUE(camera->pixelToRay(kPrincipalPoint, ray));
      EXPECT_EQ(ray, Eigen::Vector3d(0.0, 0.0, 1.0));
    }
  }
}

// k1 = k2 = k3 = 0 must not perturb anything: no Newton residue in pixelToRay, no rounding in
// rayToPixel or its jacobian.
TEST(PinholeCamera, ZeroRadialCoefficientsGiveExactlyTheUndistortedResults) {
  const std::unique_ptr<tracker::Camera> plain = buildPinhole({});
  const std::unique_ptr<tracker::Camera> zeroRadial = buildPinhole({0.0, 0.0, 0.0});
  // A single coefficient checks that a shorter list is handled like three zeros.
  const std::unique_ptr<tracker::Camera> singleZero = buildPinhole({0.0});
  // The grid starts 3 px outside the image and runs past its far edges, so pixelToRay must also
  // accept pixels that are not in the image.
  for (double y = -3.0; y < kTestImageHeight + 3; y += 2.5) {
    for (double x = -3.0; x < kTestImageWidth + 3; x += 2.5) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      Eigen::Vector3d expectedRay;
      ASSERT_TRUE(plain->pixelToRay(Eigen::Vector2d(x, y), expectedRay));
      Eigen::Vector2d expectedPixel;
      Eigen::Matrix<double, 2, 3> expectedJacobian;
      ASSERT_TRUE(plain->rayToPixel(expectedRay, expectedPixel, &expectedJacobian));
      for (const tracker::Camera* camera : {zeroRadial.get(), singleZero.get()}) {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        Eigen::Matrix<double, 2, 3> jacobian;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, y), ray));
        // All cameras project the plain camera's ray. A difference in pixelToRay then shows only
        // in the ray comparison and does not spill over into the pixel and the jacobian.
        ASSERT_TRUE(camera->rayToPixel(expectedRay, pixel, &jacobian));
        EXPECT_EQ(ray, expectedRay);
        EXPECT_EQ(pixel, expectedPixel);
        EXPECT_EQ(jacobian, expectedJacobian);
      }
    }
  }
}
