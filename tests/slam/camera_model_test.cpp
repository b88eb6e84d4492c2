/*
 * Checks the SLAM camera models, which map a normalized image point (x/z, y/z) to a pixel and
 * back. A model comes either from a plain list of numbers or from a tracker camera, and the two
 * kinds treat image pixels differently: tracker-backed models convert them through the camera,
 * plain pinhole and BAL models hand them back unchanged. The checks build on each other: known
 * pixels fix the projection formulas, numeric differences compare the Jacobians with that
 * projection, and unprojection is tested as its inverse. The remaining tests pin limits, refusals
 * and the calls that end the process.
 */
#include "slam/camera_model.hpp"

#include "codegen/slam_optimizer_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_round_trip.hpp"
#include "support/numeric_jacobian.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using slam::CameraModel;

// The vector dies when this returns while the tests go on using the model, so they depend on
// create not reading the pointer later. The length goes along because create stops the process
// when it does not fit the type.
std::unique_ptr<CameraModel> plainModel(std::int32_t type, std::vector<double> values) {
  return CameraModel::create(type, values.data(), static_cast<std::int32_t>(values.size()));
}

// Sets the model type and leaves the other optimizer parameters at their defaults. A null camera
// is allowed here: the model is still built, but its pixel conversions return false.
std::unique_ptr<CameraModel> trackerModel(odometry::OptimizerCameraModel type,
                                          std::shared_ptr<const tracker::Camera> camera) {
  odometry::SlamOptimizerParameters parameters;
  parameters.optimizerCameraModel = type;
  return CameraModel::fromTrackerCamera(parameters, std::move(camera));
}

std::shared_ptr<const tracker::Camera> radialPinholeCamera() {
  return tracker::Camera::build(testsupport::testCameraParameters(
                                    tracker::CameraModel::PINHOLE, 40.0, {-0.2, 0.05, 0.0}, 140.0f),
                                testsupport::kTestImageWidth,
                                testsupport::kTestImageHeight);
}

// Null Jacobian pointers ask for the pixel alone. EXPECT is used because the ASSERT macros need a
// function returning void; a refused projection is therefore reported while the test runs on.
Eigen::Vector2d project(const CameraModel& model, const Eigen::Vector2d& normalized) {
  Eigen::Vector2d pixel;
  EXPECT_TRUE(model.project(normalized, pixel, nullptr, nullptr));
  return pixel;
}

struct ModelCase {
  const char* name;
  std::int32_t type;
  std::vector<double> parameters;
};

// Distinct fx and fy, an off-centre principal point and distortion of both signs, so that a
// swapped parameter or a wrong sign shows.
const std::vector<ModelCase>& parametricCases() {
  // kNone is left out: it has no parameters to differentiate, and a plain kNone model ends the
  // process on image pixel conversion. At (-0.45, 0.6), r² = 0.5625, so "bal" scales by 1 + 0.5625
  // (-0.12 + 0.03 · 0.5625) ≈ 0.942 and pulls the point inwards, while "bal pincushion" scales by
  // about 1.042 and pushes it outwards.
  static const std::vector<ModelCase> cases = {
      {"pinhole", CameraModel::kPinhole, {410.0, 395.0, 320.5, 239.5}},
      {"bal", CameraModel::kBal, {500.0, -0.12, 0.03}},
      {"bal pincushion", CameraModel::kBal, {350.0, 0.08, -0.01}},
  };
  return cases;
}

// The pinhole row works out as 400 · 0.1 + 320 = 360 and 380 · (-0.2) + 240 = 164. Both
// tracker-backed rows expect the point back unchanged, so the camera's own focal length and radial
// terms must not enter project(); they belong to the image pixel conversions.
TEST(CameraModel, ProjectsByTheModelFormulas) {
  struct Case {
    const char* name;
    std::unique_ptr<CameraModel> model;
    Eigen::Vector2d normalized;
    Eigen::Vector2d pixel;
  };
  // BAL: r² = 0.05, s = 1 + 0.05 (0.1 + 0.2 · 0.05) = 1.0055.
  Case cases[] = {
      {"none", plainModel(CameraModel::kNone, {}), {0.3, -0.4}, {0.3, -0.4}},
      {"pinhole", plainModel(CameraModel::kPinhole, {400, 380, 320, 240}), {0.1, -0.2}, {360, 164}},
      {"bal", plainModel(CameraModel::kBal, {200, 0.1, 0.2}), {0.1, -0.2}, {20.11, -40.22}},
      {"pinhole from tracker camera",
       trackerModel(odometry::OptimizerCameraModel::PINHOLE, radialPinholeCamera()),
       {0.1, -0.2},
       {0.1, -0.2}},
      {"bal from tracker camera",
       trackerModel(odometry::OptimizerCameraModel::BAL, radialPinholeCamera()),
       {0.1, -0.2},
       {0.1, -0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(project(*c.model, c.normalized).isApprox(c.pixel, 1e-12))
        << project(*c.model, c.normalized).transpose();
  }
}

// The origin is included because the radial terms vanish there: for BAL the point Jacobian becomes
// f times the identity and the parameter Jacobian is zero. The other two points have unequal
// coordinates, so exchanged x and y entries show.
TEST(CameraModel, JacobiansMatchCentralDifferences) {
  const std::vector<Eigen::Vector2d> points = {{0.0, 0.0}, {0.3, -0.2}, {-0.45, 0.6}};
  for (const ModelCase& c : parametricCases()) {
    for (const Eigen::Vector2d& point : points) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << point.transpose());
      const auto model = plainModel(c.type, c.parameters);
      const int count = model->parameterCount();
      Eigen::Vector2d pixel;
      Eigen::Matrix2d pointJacobian;
      // Eigen stores this column by column, so the model has to write both pixel derivatives of
      // one parameter next to each other, with the parameters in the order that create takes them.
      Eigen::MatrixXd parameterJacobian(2, count);
      ASSERT_TRUE(model->project(point, pixel, pointJacobian.data(), parameterJacobian.data()));

      testsupport::expectJacobianNear(
          [&](const Eigen::VectorXd& x) -> Eigen::VectorXd { return project(*model, x); },
          point,
          1e-6,
          pointJacobian,
          1e-6);
      const Eigen::VectorXd values = Eigen::Map<const Eigen::VectorXd>(c.parameters.data(), count);
      // Parameters are varied by building a new model from each shifted vector, which leaves the
      // model under test untouched.
      testsupport::expectJacobianNear(
          [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            const auto perturbed = CameraModel::create(c.type, x.data(), count);
            return project(*perturbed, point);
          },
          values,
          1e-6,
          parameterJacobian,
          1e-6);
    }
  }
}

TEST(CameraModel, UnprojectInvertsProject) {
  const std::vector<Eigen::Vector2d> points = {{0.0, 0.0}, {0.3, -0.2}, {-0.5, 0.45}, {0.0, 0.7}};
  for (const ModelCase& c : parametricCases()) {
    for (const Eigen::Vector2d& point : points) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << point.transpose());
      const auto model = plainModel(c.type, c.parameters);
      Eigen::Vector2d normalized;
      // The largest pixel here is about 516, where rounding to float costs at most 3e-5 pixel.
      // Divided by a focal length of 395 that is below 1e-7, well inside the tolerance of 1e-6.
      ASSERT_TRUE(model->unproject(project(*model, point).cast<float>(), normalized));
      // The pixel went through single precision.
      EXPECT_LT((normalized - point).norm(), 1e-6) << normalized.transpose();
    }
  }
}

TEST(CameraModel, BalUnprojectionStopsAfterTwentyNewtonSteps) {
  // Undistorted, one step converges; on r + r⁵ = u each step far above the root shrinks r by
  // about a fifth, so u = 70 needs 20 steps and u = 95 needs 21.
  struct Case {
    const char* name;
    std::vector<double> parameters;
    Eigen::Vector2f pixel;
    bool converges;
  };
  // With f = 1, k1 = 0 and k2 = 1 the pixel radius is r (1 + r⁴) = r + r⁵, so the pixel's x is u
  // itself. The two long cases sit on either side of the step limit; a change to the limit, the
  // start value or the stopping rule can flip one of them.
  const Case cases[] = {
      {"undistorted", {250.0, 0.0, 0.0}, {100.0f, -50.0f}, true},
      {"centre", {250.0, 0.3, 0.1}, {0.0f, 0.0f}, true},
      {"twenty steps", {1.0, 0.0, 1.0}, {70.0f, 0.0f}, true},
      {"twenty-one steps", {1.0, 0.0, 1.0}, {95.0f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = plainModel(CameraModel::kBal, c.parameters);
    Eigen::Vector2d normalized;
    ASSERT_EQ(model->unproject(c.pixel, normalized), c.converges);
    if (c.converges) {
      EXPECT_LT((project(*model, normalized) - c.pixel.cast<double>()).norm(), 1e-3)
          << normalized.transpose();
    }
  }
  // The loop above only compares pixels to 1e-3. Here the point itself is checked to rounding
  // error: 100 / 250 = 0.4 and -50 / 250 = -0.2.
  const auto undistorted = plainModel(CameraModel::kBal, {250.0, 0.0, 0.0});
  Eigen::Vector2d normalized;
  ASSERT_TRUE(undistorted->unproject(Eigen::Vector2f(100.0f, -50.0f), normalized));
  EXPECT_TRUE(normalized.isApprox(Eigen::Vector2d(0.4, -0.2), 1e-15)) << normalized.transpose();
}

// The limit applies to the magnitude, so -400 is accepted and -1e-7 is not, and each pinhole axis
// is checked separately. A focal length of exactly 1e-6 still passes, which makes the comparison
// strict.
TEST(CameraModel, UnprojectRefusesDegenerateFocalLengths) {
  struct Case {
    const char* name;
    std::int32_t type;
    std::vector<double> parameters;
    bool accepted;
  };
  const Case cases[] = {
      {"pinhole tiny fx", CameraModel::kPinhole, {1e-7, 400.0, 0.0, 0.0}, false},
      {"pinhole tiny negative fy", CameraModel::kPinhole, {400.0, -1e-7, 0.0, 0.0}, false},
      {"pinhole negative focal", CameraModel::kPinhole, {-400.0, 400.0, 0.0, 0.0}, true},
      {"bal tiny f", CameraModel::kBal, {5e-7, 0.0, 0.0}, false},
      {"bal at the limit", CameraModel::kBal, {1e-6, 0.0, 0.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector2d normalized;
    // The pixel is as small as the limit, so the accepted BAL case gives a point near 1 and not a
    // huge one.
    EXPECT_EQ(plainModel(c.type, c.parameters)->unproject({1e-6f, 0.0f}, normalized), c.accepted);
  }
}

TEST(CameraModel, ProjectToPixelNeedsAPointInFront) {
  const auto model = plainModel(CameraModel::kPinhole, {400, 400, 320, 240});
  Eigen::Vector2f pixel;
  EXPECT_FALSE(slam::projectToPixel(*model, {0.0, 0.0, 1e-7}, pixel));
  EXPECT_FALSE(slam::projectToPixel(*model, {0.0, 0.0, -2.0}, pixel));
  // A depth of exactly 1e-6 is still in front. Dividing by it gives (1, -1), hence 400 + 320 = 720
  // and -400 + 240 = -160; a pixel outside the image is not refused.
  ASSERT_TRUE(slam::projectToPixel(*model, {1e-6, -1e-6, 1e-6}, pixel));
  EXPECT_EQ(pixel, Eigen::Vector2f(720.0f, -160.0f));
}

TEST(CameraModel, PixelToBearingGivesTheUnitRay) {
  const auto none = plainModel(CameraModel::kNone, {});
  Eigen::Vector3d bearing;
  ASSERT_TRUE(slam::pixelToBearing(*none, {0.0f, 0.0f}, bearing));
  EXPECT_EQ(bearing, Eigen::Vector3d(0.0, 0.0, 1.0));

  // The point divides to (0.3, -0.15) and lands on pixel (440, 183). The depth of 2 is lost there,
  // so only the direction can come back, and the comparison is with the normalized point.
  const auto pinhole = plainModel(CameraModel::kPinhole, {400, 380, 320, 240});
  const Eigen::Vector3d point(0.6, -0.3, 2.0);
  Eigen::Vector2f pixel;
  ASSERT_TRUE(slam::projectToPixel(*pinhole, point, pixel));
  ASSERT_TRUE(slam::pixelToBearing(*pinhole, pixel, bearing));
  EXPECT_TRUE(bearing.isApprox(point.normalized(), 1e-6)) << bearing.transpose();

  // A focal length of zero makes unprojection fail, and pixelToBearing has to pass that failure
  // on.
  const auto degenerate = plainModel(CameraModel::kPinhole, {0.0, 1.0, 0.0, 0.0});
  EXPECT_FALSE(slam::pixelToBearing(*degenerate, {1.0f, 1.0f}, bearing));
}

TEST(CameraModel, FocalMatrixKeepsTheFirstValueItSaw) {
  const auto pinhole = plainModel(CameraModel::kPinhole, {400, 380, 320, 240});
  pinhole->parameters()[0] = 410.0;  // before the first call: seen
  // Both diagonal entries are fx; the fy of 380 does not appear. This call also fixes the result
  // for the later ones.
  EXPECT_EQ(pinhole->focalMatrix(), Eigen::Matrix2f(Eigen::Vector2f(410.0f, 410.0f).asDiagonal()));
  pinhole->parameters()[0] = 500.0;  // after: not seen
  EXPECT_EQ(pinhole->focalMatrix(), Eigen::Matrix2f(Eigen::Vector2f(410.0f, 410.0f).asDiagonal()));
  // Projection does follow what the optimiser writes.
  EXPECT_EQ(project(*pinhole, {0.1, 0.0}), Eigen::Vector2d(370.0, 240.0));

  const auto bal = plainModel(CameraModel::kBal, {250.0, 0.1, 0.0});
  EXPECT_EQ(bal->focalMatrix(), Eigen::Matrix2f(Eigen::Vector2f(250.0f, 250.0f).asDiagonal()));

  const auto none = plainModel(CameraModel::kNone, {});
  EXPECT_EQ(none->focalMatrix(), Eigen::Matrix2f::Identity());
  // Tracker-backed models work in normalized units, so their focal matrix is the identity whatever
  // the camera's focal length.
  for (const auto type : {odometry::OptimizerCameraModel::NONE,
                          odometry::OptimizerCameraModel::PINHOLE,
                          odometry::OptimizerCameraModel::BAL}) {
    EXPECT_EQ(trackerModel(type, radialPinholeCamera())->focalMatrix(),
              Eigen::Matrix2f::Identity());
  }
}

// The SLAM pixel of such a model is a normalized point. distort must agree with sending the ray
// (x, y, 1) through the camera, and undistort must lead back to the start.
TEST(CameraModel, TrackerBackedModelsConvertThroughTheCamera) {
  const std::shared_ptr<const tracker::Camera> camera = radialPinholeCamera();
  for (const auto type : {odometry::OptimizerCameraModel::NONE,
                          odometry::OptimizerCameraModel::PINHOLE,
                          odometry::OptimizerCameraModel::BAL}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto model = trackerModel(type, camera);
    EXPECT_EQ(model->type(), static_cast<std::int32_t>(type));
    const Eigen::Vector2f slamPixel(0.2f, -0.15f);
    Eigen::Vector2f imagePixel;
    ASSERT_TRUE(model->distort(slamPixel, imagePixel));
    Eigen::Vector2d expected;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.2, -0.15, 1.0), expected));
    EXPECT_LT((imagePixel.cast<double>() - expected).norm(), 1e-3);
    Eigen::Vector2f back;
    ASSERT_TRUE(model->undistort(imagePixel, back));
    EXPECT_LT((back - slamPixel).norm(), 1e-5) << back.transpose();
  }

  // Without a camera the conversions report failure and the process goes on, unlike the plain
  // kNone model in the death test.
  const auto withoutCamera = trackerModel(odometry::OptimizerCameraModel::PINHOLE, nullptr);
  Eigen::Vector2f out;
  EXPECT_FALSE(withoutCamera->toImagePixel({0.0f, 0.0f}, out));
  EXPECT_FALSE(withoutCamera->fromImagePixel({10.0f, 10.0f}, out));
}

// Negative and fractional pixels must pass through as well, with no clamping or rounding.
TEST(CameraModel, PlainModelsKeepImagePixels) {
  for (const ModelCase& c : parametricCases()) {
    SCOPED_TRACE(c.name);
    const auto model = plainModel(c.type, c.parameters);
    Eigen::Vector2f out;
    ASSERT_TRUE(model->toImagePixel({12.5f, -3.0f}, out));
    EXPECT_EQ(out, Eigen::Vector2f(12.5f, -3.0f));
    ASSERT_TRUE(model->fromImagePixel({7.0f, 8.0f}, out));
    EXPECT_EQ(out, Eigen::Vector2f(7.0f, 8.0f));
  }
}

// The number of values must match the type exactly: three are too few for a pinhole and one is too
// many for kNone. Each statement runs in a child process, so the test itself survives.
TEST(CameraModelDeathTest, StopsOnBrokenCalls) {
  const double values[4] = {1.0, 1.0, 0.0, 0.0};
  EXPECT_DEATH(CameraModel::create(CameraModel::kPinhole, values, 3),
               "Quillmere ERROR: src/slam/camera:29");
  EXPECT_DEATH(CameraModel::create(CameraModel::kNone, values, 1),
               "Quillmere ERROR: src/slam/camera:29");
  EXPECT_DEATH(CameraModel::create(3, values, 0), "Quillmere ERROR: not implemented");
  // Built outside the death checks, so that the conversion call is what stops the process and not
  // the construction.
  const auto none = plainModel(CameraModel::kNone, {});
  Eigen::Vector2f out;
  EXPECT_DEATH(none->toImagePixel({0.0f, 0.0f}, out), "Quillmere ERROR: not implemented");
  EXPECT_DEATH(none->fromImagePixel({0.0f, 0.0f}, out), "Quillmere ERROR: not implemented");
  EXPECT_DEATH(trackerModel(static_cast<odometry::OptimizerCameraModel>(3), nullptr),
               "Quillmere ERROR: not supported");
}

}  // namespace
