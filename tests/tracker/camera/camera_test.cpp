/*
 * Checks the camera models behind the common Camera interface, from building them out of a
 * parameter record to mapping pixels to rays and back. Some tests run over the cameras of
 * camerasOfEveryModel and check that the mappings agree with each other: round trip, derivative,
 * and rebuild from the reported record. Others compare with values worked out by hand. The build
 * tests fix which calibrations are accepted, how they are reported, and whether a refusal throws a
 * runtime_error with an exact text or ends the process.
 */
#include "tracker/camera/camera.hpp"

#include "api/camera_model_parameters.hpp"

#include "support/camera_round_trip.hpp"
#include "support/numeric_jacobian.hpp"
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::kTestImageHeight;
using testsupport::kTestImageWidth;
using testsupport::kTestPrincipalPointX;
using testsupport::kTestPrincipalPointY;
using tracker::CameraModel;

// Gives focal length 40 and a 140 degree field. The test that works out pixels by hand repeats the
// 40 as fx, and tests that must not meet the field limit widen it to 180.
api::CameraModelParameters record(CameraModel model, std::vector<double> coefficients) {
  return testsupport::testCameraParameters(model, 40.0, std::move(coefficients), 140.0f);
}

// Turns a build into text that can be compared: the message of the runtime_error, or "built" when
// none was thrown, which matches no expected message. Other exception types pass through and fail
// the test.
std::string buildError(const api::CameraModelParameters& parameters) {
  try {
    tracker::Camera::build(parameters, kTestImageWidth, kTestImageHeight);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "built";
}

// The models that accept a rotation rebuild with theirs; the others refuse one.
std::unique_ptr<tracker::Camera> rebuild(const tracker::Camera& camera) {
  const api::CameraModelParameters parameters = camera.getParameters();
  int width = 0;
  int height = 0;
  camera.getImageSize(width, height);
  const Eigen::Matrix3d rotation = camera.getRotation();
  // The rotation is read separately from the record and handed over as a pointer. It is passed
  // only for these two models, because a non-null pointer ends the process for the others, even
  // with an identity matrix.
  const bool takesRotation = parameters.model == static_cast<int>(CameraModel::PINHOLE) ||
                             parameters.model == static_cast<int>(CameraModel::CYLINDRICAL);
  return tracker::Camera::build(parameters, width, height, takesRotation ? &rotation : nullptr);
}

}  // namespace

TEST(Camera, EveryModelRoundTripsPixelToRayToPixel) {
  for (const testsupport::NamedCamera& named : testsupport::camerasOfEveryModel()) {
    SCOPED_TRACE(named.name);
    testsupport::expectPixelRayRoundTrip(*named.camera, 1e-6);
  }
}

// The round trip and the jacobian check pass for any consistent mapping; these closed-form
// values catch a formula that is wrong on both sides: a coefficient read from the wrong place,
// a flipped distortion sign, the skew or xi misplaced. Each case isolates one term.
TEST(Camera, EveryModelProjectsKnownRaysToTheirClosedFormPixels) {
  const double fx = 40.0;
  const double fy = 40.0 * testsupport::kTestAspectRatio;
  const double cx = kTestPrincipalPointX;
  const double cy = kTestPrincipalPointY;
  const double theta = 0.5;  // angle off the optical axis of the fisheye rays
  const double sinTheta = std::sin(theta);
  const double cosTheta = std::cos(theta);
  // Both terms are products of two coefficients: with either one at zero the term vanishes, so
  // each array sets a pair and leaves the other 16 at zero. With c4 = 0.1 and c10 = 1 the radius
  // at theta 0.5 grows from 0.5 to 0.55.
  std::vector<double> kannalaBrandt18Asymmetric(18, 0.0);
  kannalaBrandt18Asymmetric[4] = 0.1;   // c4: theta term of the asymmetric radial part
  kannalaBrandt18Asymmetric[10] = 1.0;  // c10: its cos(phi) weight
  std::vector<double> kannalaBrandt18Tangential(18, 0.0);
  kannalaBrandt18Tangential[7] = 0.1;   // c7: theta term of the tangential part
  kannalaBrandt18Tangential[15] = 1.0;  // c15: its sin(phi) weight
  struct Case {
    const char* name;
    CameraModel model;
    std::vector<double> coefficients;
    Eigen::Vector3d ray;
    Eigen::Vector2d expected;
  };
  // In numbers, as x offsets from the principal point with fx = 40: pinhole k1 gives 0.5 * 0.95 =
  // 0.475, or 19 pixels, and kannala-brandt k1 gives 0.5 * 1.025 = 0.5125, or 20.5 pixels. The
  // omnidir ray has x = 0, so its whole x offset, 2 * 0.4615 = 0.92 pixels, comes from the skew;
  // the tangential case likewise moves x by -2 pixels from a ray with x = 0.
  const Case cases[] = {
      // x = 0.5 scaled by 1 + k1 r^2.
      {"pinhole k1",
       CameraModel::PINHOLE,
       {-0.2, 0.0, 0.0},
       {0.5, 0.0, 1.0},
       {cx + fx * 0.5 * (1.0 - 0.2 * 0.25), cy}},
      // (x, y) = (0.5, 0.25): xd = x + 2 p1 x y, yd = y + p1 (r^2 + 2 y^2).
      {"brown-conrady p1",
       CameraModel::BROWN_CONRADY,
       {0.0, 0.0, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0},
       {0.5, 0.25, 1.0},
       {cx + fx * (0.5 + 2.0 * 0.01 * 0.125), cy + fy * (0.25 + 0.01 * (0.3125 + 0.125))}},
      // The rational denominator 1 + k4 r^2.
      {"brown-conrady k4",
       CameraModel::BROWN_CONRADY,
       {0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0},
       {0.5, 0.0, 1.0},
       {cx + fx * 0.5 / (1.0 + 0.5 * 0.25), cy}},
      // r(theta) = theta (1 + k1 theta^2).
      {"kannala-brandt 4 k1",
       CameraModel::KANNALA_BRANDT,
       {0.1, 0.0, 0.0, 0.0},
       {sinTheta, 0.0, cosTheta},
       {cx + fx * theta * (1.0 + 0.1 * theta * theta), cy}},
      // Along x (phi = 0): R + c4 theta c10 cos(phi).
      {"kannala-brandt 18 asymmetric radial",
       CameraModel::KANNALA_BRANDT,
       kannalaBrandt18Asymmetric,
       {sinTheta, 0.0, cosTheta},
       {cx + fx * (theta + 0.1 * theta), cy}},
      // Along y (phi = 90 degrees): the tangential c7 theta c15 sin(phi) turns towards -x.
      {"kannala-brandt 18 tangential",
       CameraModel::KANNALA_BRANDT,
       kannalaBrandt18Tangential,
       {0.0, sinTheta, cosTheta},
       {cx - fx * 0.1 * theta, cy + fy * theta}},
      // (0, 0.6, 0.8) seen from xi = 0.5 behind the centre: y = 0.6 / 1.3; the skew 2 adds 2 y.
      {"omnidir xi and skew",
       CameraModel::OMNIDIR,
       {0.0, 0.0, 2.0, 0.5, 0.0, 0.0},
       {0.0, 0.6, 0.8},
       {cx + 2.0 * 0.6 / 1.3, cy + fy * 0.6 / 1.3}},
      // Horizontal angle 0.5 and height 0.3 on the unit cylinder.
      {"cylindrical",
       CameraModel::CYLINDRICAL,
       {},
       {std::sin(0.5), 0.3, std::cos(0.5)},
       {cx + fx * 0.5, cy + fy * 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::CameraModelParameters parameters = record(c.model, c.coefficients);
    // At 180 degrees the field of view refuses none of these rays, which all point forward.
    parameters.fieldOfViewDegrees = 180.0f;
    const std::unique_ptr<tracker::Camera> camera =
        tracker::Camera::build(parameters, kTestImageWidth, kTestImageHeight);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(c.ray, pixel));
    EXPECT_NEAR(pixel.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(pixel.y(), c.expected.y(), 1e-9);
  }
}

// Catches a wrong sign or a missing term in any model's derivative, and derivatives taken with
// respect to the unit ray instead of the ray as given (the rays here have length 2).
TEST(Camera, EveryModelJacobianMatchesFiniteDifferences) {
  for (const testsupport::NamedCamera& named : testsupport::camerasOfEveryModel()) {
    SCOPED_TRACE(named.name);
    const tracker::Camera& camera = *named.camera;
    int checked = 0;
    for (int y = 1; y < kTestImageHeight; y += 4) {
      for (int x = 1; x < kTestImageWidth; x += 4) {
        // Stay a pixel inside the valid area so that the differences do not cross its limit.
        Eigen::Vector3d ray;
        bool inside = true;
        // The centre and its four diagonal neighbours must all be accepted. Once one fails, the &&
        // skips the remaining calls.
        for (const Eigen::Vector2d& offset : {Eigen::Vector2d(0, 0),
                                              Eigen::Vector2d(-1, -1),
                                              Eigen::Vector2d(1, -1),
                                              Eigen::Vector2d(-1, 1),
                                              Eigen::Vector2d(1, 1)}) {
          inside = inside && camera.pixelToRay(Eigen::Vector2d(x, y) + offset, ray);
        }
        // The loop left ray at its last offset, (1, 1), so the centre is computed again.
        if (!inside || !camera.pixelToRay(Eigen::Vector2d(x, y), ray)) {
          continue;
        }
        // Doubling the ray leaves its pixel where it was but halves the derivative, so a jacobian
        // taken at the unit ray would come out twice too large.
        const Eigen::Vector3d v = 2.0 * ray;
        Eigen::Vector2d pixel;
        Eigen::Matrix<double, 2, 3> jacobian;
        ASSERT_TRUE(camera.rayToPixel(v, pixel, &jacobian));
        SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
        testsupport::expectJacobianNear(
            [&camera](const Eigen::VectorXd& input) {
              // The return value of rayToPixel is ignored below. If it refused a shifted ray
              // without writing a pixel, the NaN would carry into the differences instead of a
              // leftover number.
              Eigen::Vector2d projected =
                  Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
              camera.rayToPixel(Eigen::Vector3d(input), projected);
              return Eigen::VectorXd(projected);
            },
            Eigen::VectorXd(v),
            1e-6,
            Eigen::MatrixXd(jacobian),
            1e-6);
        ++checked;
      }
    }
    // Guards against a pass without work: a model that refused nearly every pixel would skip all
    // checks above.
    EXPECT_GT(checked, 20);
  }
}

// The record a camera reports must rebuild the same mapping: coefficient order and count, the
// omnidirectional skew in third place, the equidistant fisheye's four zeros. The field of view
// is not reported, so the rebuilt camera may accept more, never less.
TEST(Camera, RebuildsTheSameCameraFromItsParameters) {
  for (const testsupport::NamedCamera& named : testsupport::camerasOfEveryModel()) {
    SCOPED_TRACE(named.name);
    const tracker::Camera& camera = *named.camera;
    EXPECT_EQ(camera.getParameters().fieldOfViewDegrees, 180.0f);
    const std::unique_ptr<tracker::Camera> rebuilt = rebuild(camera);
    double worstError = 0.0;
    for (double y = 0.0; y < kTestImageHeight; y += 1.5) {
      for (double x = 0.0; x < kTestImageWidth; x += 1.5) {
        Eigen::Vector3d ray;
        if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray)) {
          continue;
        }
        Eigen::Vector2d expected;
        Eigen::Vector2d actual;
        // Both cameras project the same ray, the original too, so the error of its own round trip
        // does not enter the comparison.
        ASSERT_TRUE(camera.rayToPixel(ray, expected));
        ASSERT_TRUE(rebuilt->rayToPixel(ray, actual)) << "pixel " << x << ", " << y;
        // Only the largest distance is kept, so one bound covers the whole image: 1e-9 pixels,
        // which leaves room for rounding only.
        worstError = std::max(worstError, (actual - expected).norm());
      }
    }
    EXPECT_LE(worstError, 1e-9);
  }
}

TEST(CameraBuild, PicksTheModelFromModelAndCoefficientCount) {
  struct Case {
    const char* name;
    CameraModel model;
    size_t coefficientCount;
    // What the built camera reports about itself, which can differ from what was asked for in both
    // model and count.
    CameraModel expectedModel;
    size_t expectedCoefficientCount;
  };
  const CameraModel pinhole = CameraModel::PINHOLE;
  const CameraModel fisheye = CameraModel::KANNALA_BRANDT;
  const CameraModel brownConrady = CameraModel::BROWN_CONRADY;
  const CameraModel cylindrical = CameraModel::CYLINDRICAL;
  const CameraModel omnidir = CameraModel::OMNIDIR;
  // Eight coefficients on a pinhole select Brown-Conrady. The fisheye with none or one reports
  // four, with five it keeps four, and 18 stay 18; the cylindrical camera drops the two it is
  // given.
  const Case cases[] = {
      {"pinhole without distortion", pinhole, 0, pinhole, 0},
      {"pinhole with radial distortion", pinhole, 3, pinhole, 3},
      {"pinhole with 8 coefficients is Brown-Conrady", pinhole, 8, brownConrady, 8},
      {"brown-conrady", brownConrady, 8, brownConrady, 8},
      {"equidistant fisheye", fisheye, 0, fisheye, 4},
      {"equidistant fisheye ignores one coefficient", fisheye, 1, fisheye, 4},
      {"kannala-brandt 4", fisheye, 4, fisheye, 4},
      {"kannala-brandt 4 ignores a fifth coefficient", fisheye, 5, fisheye, 4},
      {"kannala-brandt 18", fisheye, 18, fisheye, 18},
      {"cylindrical ignores coefficients", cylindrical, 2, cylindrical, 0},
      {"omnidir", omnidir, 6, omnidir, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small values every model accepts; the omnidirectional xi (fourth) stays in [0, 1].
    const api::CameraModelParameters parameters =
        record(c.model, std::vector<double>(c.coefficientCount, 0.01));
    const api::CameraModelParameters reported =
        tracker::Camera::build(parameters, kTestImageWidth, kTestImageHeight)->getParameters();
    EXPECT_EQ(reported.model, static_cast<int>(c.expectedModel));
    EXPECT_EQ(reported.distortionCoefficients.size(), c.expectedCoefficientCount);
  }
}

TEST(CameraBuild, RefusesCalibrationsTheModelCannotUse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    CameraModel model;
    std::vector<double> coefficients;
    const char* expected;
  };
  // For brown-conrady 8 coefficients pass, 7 and 9 do not. For kannala-brandt 2 and 3 are refused
  // although 5 is accepted: a surplus is ignored, but a shortage is not filled up. A single
  // pinhole coefficient is quoted in the message, because its value decides whether it is
  // accepted. NaN for xi is neither below 0 nor above 1, so a check that only looks for those two
  // would let it through.
  const Case cases[] = {
      {"pinhole with 2 coefficients",
       CameraModel::PINHOLE,
       {0.1, 0.01},
       "pinhole camera needs 0, 3 (k1, k2, k3) or 8 distortion coefficients or a single 0, "
       "calibration has 2"},
      {"pinhole with one non-zero coefficient",
       CameraModel::PINHOLE,
       {0.1},
       "pinhole camera needs 0, 3 (k1, k2, k3) or 8 distortion coefficients or a single 0, "
       "calibration has 1 (0.1)"},
      {"pinhole with 5 coefficients",
       CameraModel::PINHOLE,
       {0.1, 0.01, 0.0, 0.0, 0.001},
       "pinhole camera needs 0, 3 (k1, k2, k3) or 8 distortion coefficients or a single 0, "
       "calibration has 5"},
      {"brown-conrady with 7 coefficients",
       CameraModel::BROWN_CONRADY,
       std::vector<double>(7, 0.0),
       "brown-conrady camera needs 8 distortion coefficients (k1, k2, p1, p2, k3, k4, k5, k6), "
       "calibration has 7"},
      {"brown-conrady with 9 coefficients",
       CameraModel::BROWN_CONRADY,
       std::vector<double>(9, 0.0),
       "brown-conrady camera needs 8 distortion coefficients (k1, k2, p1, p2, k3, k4, k5, k6), "
       "calibration has 9"},
      {"kannala-brandt with 2 coefficients",
       CameraModel::KANNALA_BRANDT,
       {0.1, 0.01},
       "kannala-brandt camera needs 0 or 1 (no distortion), 4 (k1..k4; more are ignored) or 18 "
       "distortion coefficients, calibration has 2"},
      {"kannala-brandt with 3 coefficients",
       CameraModel::KANNALA_BRANDT,
       {0.1, 0.01, 0.001},
       "kannala-brandt camera needs 0 or 1 (no distortion), 4 (k1..k4; more are ignored) or 18 "
       "distortion coefficients, calibration has 3"},
      {"omnidir with 5 coefficients",
       CameraModel::OMNIDIR,
       {0.0, 0.0, 0.0, 0.5, 0.0},
       "omnidir camera needs 6 distortion coefficients (k1, k2, skew, xi, p1, p2), calibration "
       "has 5"},
      {"omnidir with xi 1.2",
       CameraModel::OMNIDIR,
       {0.0, 0.0, 0.0, 1.2, 0.0, 0.0},
       "omnidir camera needs xi (the fourth coefficient) in [0, 1], calibration has 1.2"},
      {"omnidir with negative xi",
       CameraModel::OMNIDIR,
       {0.0, 0.0, 0.0, -0.1, 0.0, 0.0},
       "omnidir camera needs xi (the fourth coefficient) in [0, 1], calibration has -0.1"},
      {"omnidir with xi NaN",
       CameraModel::OMNIDIR,
       {0.0, 0.0, 0.0, nan, 0.0, 0.0},
       "omnidir camera needs xi (the fourth coefficient) in [0, 1], calibration has nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildError(record(c.model, c.coefficients)), c.expected);
  }
}

TEST(CameraBuild, RefusesFocalLengthsThatAreNotPositive) {
  struct Case {
    const char* name;
    CameraModel model;
    double focalLengthX;
    double focalLengthY;
    const char* expected;
  };
  // Zero is refused like a negative value, and one bad axis is enough. NaN has to fail a test for
  // being positive, as NaN <= 0 is false.
  const Case cases[] = {
      {"unset",
       CameraModel::PINHOLE,
       -1.0,
       -1.0,
       "pinhole camera needs positive focal lengths, calibration has fx -1, fy -1"},
      {"zero fy",
       CameraModel::CYLINDRICAL,
       40.0,
       0.0,
       "cylindrical camera needs positive focal lengths, calibration has fx 40, fy 0"},
      {"NaN fx",
       CameraModel::KANNALA_BRANDT,
       std::numeric_limits<double>::quiet_NaN(),
       40.0,
       "kannala-brandt camera needs positive focal lengths, calibration has fx nan, fy 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three models accept an empty coefficient list, so the focal lengths are the only reason
    // to refuse.
    api::CameraModelParameters parameters = record(c.model, {});
    parameters.focalLengthX = c.focalLengthX;
    parameters.focalLengthY = c.focalLengthY;
    EXPECT_EQ(buildError(parameters), c.expected);
  }
}

TEST(CameraBuildDeathTest, UnknownModelIsFatal) {
  api::CameraModelParameters parameters = record(CameraModel::PINHOLE, {});
  // The field is an int and can hold a number that no model has. This ends the process instead of
  // throwing, so buildError could not catch it; EXPECT_DEATH runs the build in a child process and
  // searches its error output.
  parameters.model = 5;
  EXPECT_DEATH(tracker::Camera::build(parameters, kTestImageWidth, kTestImageHeight),
               "Quillmere ERROR: unrecognized camera model 5");
}

TEST(CameraBuildDeathTest, RotationForModelWithoutOneIsFatal) {
  // Even the identity is refused: what counts is that a rotation is passed at all, not whether it
  // turns anything.
  const Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  struct Case {
    const char* name;
    CameraModel model;
    size_t coefficientCount;
  };
  // The counts are ones each model accepts, so that the coefficients are no reason to stop first.
  const Case cases[] = {{"brown-conrady", CameraModel::BROWN_CONRADY, 8},
                        {"kannala-brandt 4", CameraModel::KANNALA_BRANDT, 4},
                        {"kannala-brandt 18", CameraModel::KANNALA_BRANDT, 18},
                        {"omnidir", CameraModel::OMNIDIR, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::CameraModelParameters parameters =
        record(c.model, std::vector<double>(c.coefficientCount, 0.01));
    // The pattern asks for a source file name ending in _camera.cpp and some line number, so the
    // message must name a camera's source file, while code may move within it.
    EXPECT_DEATH(tracker::Camera::build(parameters, kTestImageWidth, kTestImageHeight, &rotation),
                 "Quillmere ERROR: .*_camera\\.cpp:[0-9]+");
  }
}

// pixelToRay returns R * r for the model's own ray r: a camera turned by R sees along R's third
// column. Using R^T (or R on both sides of a round trip) fails here, not in the round trip.
TEST(Camera, RotationTurnsTheRaysOfPinholeAndCylindrical) {
  // AngleAxisd needs a unit axis, hence normalized. The axis is not along z, so the third column
  // of R differs from its third row and a transposed matrix shows.
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
  for (const CameraModel model : {CameraModel::PINHOLE, CameraModel::CYLINDRICAL}) {
    SCOPED_TRACE(static_cast<int>(model));
    const std::unique_ptr<tracker::Camera> camera =
        tracker::Camera::build(record(model, {}), kTestImageWidth, kTestImageHeight, &rotation);
    Eigen::Vector3d ray;
    const Eigen::Vector2d principalPoint(kTestPrincipalPointX, kTestPrincipalPointY);
    ASSERT_TRUE(camera->pixelToRay(principalPoint, ray));
    // The principal point's own ray is (0, 0, 1), and R times that is the third column.
    EXPECT_TRUE(ray.isApprox(rotation.col(2), 1e-12)) << ray.transpose();
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(rotation.col(2), pixel));
    EXPECT_TRUE(pixel.isApprox(principalPoint, 1e-12)) << pixel.transpose();
    EXPECT_TRUE(camera->getRotation().isApprox(rotation, 1e-15));
  }
}

// The shared bounds rule rounds halves away from zero: -0.5 is column -1, width - 0.5 is column
// width. A floor or truncation gets the halves wrong.
TEST(Camera, ValidPixelBoundsRoundHalvesAwayFromZero) {
  struct Case {
    Eigen::Vector2d pixel;
    bool valid;
  };
  // -0.4 rounds to column 0 and width - 0.51 to width - 1, the last column, so both are still
  // inside. Each refused case breaks one limit only, which checks the four borders separately.
  const Case cases[] = {
      {{-0.4, -0.4}, true},
      {{kTestImageWidth - 0.51, kTestImageHeight - 0.51}, true},
      {{-0.5, 0.0}, false},
      {{0.0, -0.5}, false},
      {{kTestImageWidth - 0.5, 0.0}, false},
      {{0.0, kTestImageHeight - 0.5}, false},
  };
  struct Model {
    const char* name;
    CameraModel model;
    std::vector<double> coefficients;
  };
  const Model models[] = {
      {"pinhole", CameraModel::PINHOLE, {}},
      {"brown-conrady", CameraModel::BROWN_CONRADY, std::vector<double>(8, 0.0)},
      {"omnidir", CameraModel::OMNIDIR, {0.0, 0.0, 0.0, 0.5, 0.0, 0.0}},
  };
  for (const Model& m : models) {
    api::CameraModelParameters parameters = record(m.model, m.coefficients);
    // The field of view is opened up to leave the decision to the pixel bounds.
    parameters.fieldOfViewDegrees = 180.0f;
    const std::unique_ptr<tracker::Camera> camera =
        tracker::Camera::build(parameters, kTestImageWidth, kTestImageHeight);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << m.name << " at " << c.pixel.transpose());
      EXPECT_EQ(camera->isValidPixel(c.pixel), c.valid);
    }
  }
}
