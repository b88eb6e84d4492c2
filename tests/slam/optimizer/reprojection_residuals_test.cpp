/*
 * Checks the analytic Jacobians of three reprojection terms against central differences over
 * random geometry, then pins down values with small cases worked out by hand. Scene builds its
 * point backwards, from a depth in the camera out to the world, so the projection is well
 * conditioned in each trial. Parameter blocks run in one order: frame position, frame orientation,
 * point, then camera position, camera orientation and intrinsics where the term has them. The flag
 * lists passed to the Jacobian check follow that order, with true at the quaternion blocks. Each
 * test seeds its own engine, so a failing trial can be repeated.
 */
#include "slam/optimizer/reprojection_residuals.hpp"

#include "slam/optimizer/cost_function_check.hpp"
#include "slam/optimizer/projection_functions.hpp"

#include <Eigen/Geometry>
#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using slam::ProblemAdapter;
using slamtest::Blocks;
using slamtest::kPinhole;
using slamtest::kRadial;

namespace {

// Single-precision terms: a step well above float resolution, a tolerance to match.
constexpr double kStep = 1e-2;
constexpr double kTolerance = 1e-3;

// Parameter blocks store a quaternion as x, y, z, w, while Eigen's four-argument constructor takes
// w first, so index 3 leads. The identity block {0, 0, 0, 1} becomes Quaterniond(1, 0, 0, 0).
Eigen::Quaterniond quaternionOf(const std::vector<double>& coefficients) {
  return Eigen::Quaterniond(coefficients[3], coefficients[0], coefficients[1], coefficients[2]);
}

// A key frame, a camera on it and a point 2 to 5 m in front of the camera, all random.
struct Scene {
  // The draws share one engine, so their order decides which scene a seed gives. Adding or moving
  // a draw changes this scene and those of later trials.
  explicit Scene(std::mt19937& engine) {
    position = slamtest::randomVector(engine, 3, 2.0);
    orientation = slamtest::randomOrientation(engine);
    cameraPosition = slamtest::randomVector(engine, 3, 0.2);
    cameraOrientation = slamtest::randomOrientation(engine);
    const std::vector<double> xy = slamtest::randomVector(engine, 2, 1.0);
    std::uniform_real_distribution<double> depth(2.0, 5.0);
    const double z = depth(engine);
    // Scaling by z makes xy the normalised image coordinates: the projection x/z, y/z gives back
    // xy whatever depth was drawn.
    inCamera = Eigen::Vector3d(xy[0] * z, xy[1] * z, z);
    // Undoes camera = rotation * body + cameraPosition. The conjugate is the inverse only for a
    // unit quaternion, which the orientation therefore has to be.
    const Eigen::Vector3d body =
        quaternionOf(cameraOrientation).conjugate() *
        (inCamera - Eigen::Map<const Eigen::Vector3d>(cameraPosition.data()));
    // The key frame's pose maps body to world, so the term under test has to apply the inverse of
    // this step before it applies the camera's pose.
    const Eigen::Vector3d world =
        Eigen::Map<const Eigen::Vector3d>(position.data()) + quaternionOf(orientation) * body;
    point = {world.x(), world.y(), world.z()};
  }

  // Each vector is one parameter block as the cost functions read it: three coordinates, or four
  // quaternion coefficients with w last.
  std::vector<double> position, orientation, point, cameraPosition, cameraOrientation;
  // Kept beside the world point because the test with depth reuses these coordinates for a
  // different camera rotation.
  Eigen::Vector3d inCamera;
};

// Upper triangular with a diagonal around 80. The off-diagonal entry mixes the second error
// component into the first residual, so a Jacobian that skipped or transposed the whitening would
// disagree with the differences.
Eigen::Matrix2f randomWhitening(std::mt19937& engine) {
  const std::vector<double> v = slamtest::randomVector(engine, 4, 1.0);
  Eigen::Matrix2f w;
  w << 80.0f + 10.0f * v[0], 5.0f * v[1], 0.0f, 80.0f + 10.0f * v[3];
  return w;
}

// This term takes a fixed ray rotation and no camera blocks, so scene.point, which was placed
// through the camera's pose, does not suit it. The test derives its own world point from the same
// camera coordinates.
TEST(ReprojectionErrorWithDepth, JacobiansMatchCentralDifferences) {
  std::mt19937 engine(11);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const Scene scene(engine);
    const Eigen::Matrix3f rayRotation =
        quaternionOf(slamtest::randomOrientation(engine)).toRotationMatrix().cast<float>();
    // A point whose ray coordinates are the scene's camera coordinates: well in front.
    const Eigen::Vector3d body = rayRotation.cast<double>().transpose() * scene.inCamera;
    // The body point comes from the rotation after its cast to float, the same matrix the term
    // receives. Its transpose serves as the inverse, so the term recovers the scene's depth of 2
    // to 5 m up to rounding.
    const Eigen::Vector3d world = Eigen::Map<const Eigen::Vector3d>(scene.position.data()) +
                                  quaternionOf(scene.orientation) * body;
    // The 3 at (0, 1) couples two residual rows. With a purely diagonal matrix, a transposed
    // product would go unnoticed.
    Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity() * 50.0f;
    sqrtInformation(0, 1) = 3.0f;
    const std::unique_ptr<ceres::CostFunction> cost =
        slam::optimization::createReprojectionErrorWithDepth(rayRotation, 0.3f, sqrtInformation);
    slamtest::expectJacobiansNear(
        *cost,
        {scene.position, scene.orientation, {world.x(), world.y(), world.z()}},
        {false, true, false},
        kStep,
        kTolerance);
  }
}

// With the zero row the Jacobian blocks have three rows: a block written with the two-row
// layout would put its entries in the wrong rows.
TEST(ReprojectionErrorWithVariableCameraExtrinsics, JacobiansMatchCentralDifferences) {
  std::mt19937 engine(12);
  for (const bool withZeroRow : {false, true}) {
    SCOPED_TRACE(withZeroRow ? "with zero row" : "plain");
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(trial);
      const Scene scene(engine);
      const std::unique_ptr<ceres::CostFunction> cost =
          slam::optimization::createReprojectionErrorWithVariableCameraExtrinsics(
              Eigen::Vector2f(0.1f, -0.2f), randomWhitening(engine), withZeroRow);
      // Fatal on purpose: the Jacobian comparison below relies on the row count, so a wrong one
      // ends the test here.
      ASSERT_EQ(cost->num_residuals(), withZeroRow ? 3 : 2);
      slamtest::expectJacobiansNear(*cost,
                                    {scene.position,
                                     scene.orientation,
                                     scene.point,
                                     scene.cameraPosition,
                                     scene.cameraOrientation},
                                    {false, true, false, false, true},
                                    kStep,
                                    kTolerance);
    }
  }
}

// Runs the same check through two projection functions with different intrinsics counts, four and
// three, so the size of the last block has to follow the count given to the factory.
TEST(ReprojectionErrorWithVariableCamera, JacobiansMatchCentralDifferencesForBothModels) {
  struct Case {
    const char* name;
    const ProblemAdapter::ProjectionFunction* projection;
    std::vector<double> intrinsics;
  };
  const Case cases[] = {
      {"pinhole", &kPinhole, {400.0, 410.0, 320.0, 240.0}},
      {"radial", &kRadial, {400.0, -0.2, 0.05}},
  };
  std::mt19937 engine(13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 10; ++trial) {
      SCOPED_TRACE(trial);
      const Scene scene(engine);
      // Residuals are in pixels here, larger than normalised coordinates by about the first
      // intrinsic, 400. Dividing the whitening by it turns a weight near 80 into about 0.2 per
      // pixel and keeps the residuals at a scale where the shared tolerance still fits.
      const std::unique_ptr<ceres::CostFunction> cost =
          slam::optimization::createReprojectionErrorWithVariableCamera(
              c.projection,
              static_cast<int>(c.intrinsics.size()),
              Eigen::Vector2f(300.0f, 200.0f),
              randomWhitening(engine) / 400.0f);
      // A shorter step for the strongly curved distortion; the pixel is linear in each
      // intrinsic, so a unit step there is exact and stays above the rounding of pixel values.
      const double step = kStep / 5;
      // The last list holds one step per block, in block order: 0.002 for the five geometric
      // blocks and 1.0 for the intrinsics. A new block needs an entry both here and in the flags.
      slamtest::expectJacobiansNear(*cost,
                                    {scene.position,
                                     scene.orientation,
                                     scene.point,
                                     scene.cameraPosition,
                                     scene.cameraOrientation,
                                     c.intrinsics},
                                    {false, true, false, false, true, false},
                                    step,
                                    kTolerance,
                                    {step, step, step, step, step, 1.0});
    }
  }
}

// The position Jacobian must be the exact negative of the point Jacobian in every form: a frame
// mix-up between the two shows here first.
TEST(ReprojectionResiduals, PositionJacobianIsTheNegativePointJacobian) {
  std::mt19937 engine(14);
  const Scene scene(engine);
  const std::vector<double> intrinsics = {400.0, 410.0, 320.0, 240.0};
  const std::unique_ptr<ceres::CostFunction> depth =
      slam::optimization::createReprojectionErrorWithDepth(
          Eigen::Matrix3f::Identity(), 0.3f, Eigen::Matrix3f::Identity());
  const std::unique_ptr<ceres::CostFunction> extrinsics =
      slam::optimization::createReprojectionErrorWithVariableCameraExtrinsics(
          Eigen::Vector2f::Zero(), randomWhitening(engine));
  const std::unique_ptr<ceres::CostFunction> camera =
      slam::optimization::createReprojectionErrorWithVariableCamera(
          &kPinhole, 4, Eigen::Vector2f::Zero(), randomWhitening(engine));
  // The longer lists extend this one, so index 0 is the position and index 2 the point in all
  // three forms.
  const Blocks common = {scene.position, scene.orientation, scene.point};
  Blocks withCamera = common;
  withCamera.push_back(scene.cameraPosition);
  withCamera.push_back(scene.cameraOrientation);
  Blocks withIntrinsics = withCamera;
  withIntrinsics.push_back(intrinsics);
  // The list needs elements of one type, which holds because each get() yields a
  // ceres::CostFunction pointer. The pointers are borrowed; the unique_ptrs above own the terms
  // until the test ends.
  for (const auto& [cost, blocks] : {std::make_pair(depth.get(), common),
                                     std::make_pair(extrinsics.get(), withCamera),
                                     std::make_pair(camera.get(), withIntrinsics)}) {
    const std::vector<Eigen::MatrixXd> j = slamtest::jacobiansOf(*cost, blocks);
    // Compared without tolerance. It holds when one block is the negated result of the other;
    // computing the two separately could differ in the last bits and fail.
    EXPECT_EQ(j[0], -j[2]);
  }
}

TEST(ReprojectionErrorWithDepth, ValueCases) {
  struct Case {
    const char* name;
    Eigen::Vector3d point;  // the key frame sits at the origin, unrotated, M = S = I
    float inverseDepth;
    Eigen::Vector3d expected;
  };
  // With identity matrices the expected residual is (x/z, y/z, 1/z - inverseDepth). For (1, -2, 2)
  // and 0.25 that is (0.5, -1, 0.5 - 0.25). Under the clamp z counts as 0.001, so x = 1e-4 gives
  // 0.1, and a point behind the camera at z = -2 gives 1/0.001 = 1000. The 999.99994 is the float
  // reciprocal of 0.001f.
  const Case cases[] = {
      {"on the measured ray at the measured depth", {0, 0, 4}, 0.25f, {0, 0, 0}},
      {"off the ray and nearer", {1, -2, 2}, 0.25f, {0.5, -1, 0.25}},
      // Below the smallest depth 0.001 the residual is clamped, not sent to infinity.
      {"just in front", {1e-4, 2e-4, 5e-4}, 0.5f, {0.1, 0.2, 999.99994 - 0.5}},
      {"behind", {1, 1, -2}, 0.0f, {1000, 1000, 999.99994}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<ceres::CostFunction> term =
        slam::optimization::createReprojectionErrorWithDepth(
            Eigen::Matrix3f::Identity(), c.inverseDepth, Eigen::Matrix3f::Identity());
    const Eigen::VectorXd r = slamtest::residualsOf(
        *term, {{0, 0, 0}, {0, 0, 0, 1}, {c.point.x(), c.point.y(), c.point.z()}});
    // isApprox is relative to the smaller norm, so the first case, whose expected vector is zero,
    // passes only for a residual of exactly zero.
    EXPECT_TRUE(r.isApprox(c.expected, 1e-6)) << r.transpose();
  }
}

// The point (1, 2, 4) projects to (1/4, 2/4), which is the measurement. These are exact binary
// fractions, so the residual can be compared with zero exactly.
TEST(ReprojectionErrorWithVariableCameraExtrinsics, ZeroAtTheMeasurementWithTheKnownJacobian) {
  const std::unique_ptr<ceres::CostFunction> cost =
      slam::optimization::createReprojectionErrorWithVariableCameraExtrinsics(
          Eigen::Vector2f(0.25f, 0.5f), Eigen::Matrix2f::Identity());
  Eigen::VectorXd r;
  const std::vector<Eigen::MatrixXd> j = slamtest::jacobiansOf(
      *cost, {{0, 0, 0}, {0, 0, 0, 1}, {1, 2, 4}, {0, 0, 0}, {0, 0, 0, 1}}, &r);
  EXPECT_EQ(r, Eigen::Vector2d::Zero());
  Eigen::Matrix<double, 2, 3> expected;
  // Derivative of (x/z, y/z) by the point: 1/z = 0.25 on the diagonal, then -x/z² = -1/16 and
  // -y/z² = -2/16. The positive diagonal also fixes the sign as projection minus measurement.
  expected << 0.25, 0, -0.0625, 0, 0.25, -0.125;
  EXPECT_TRUE(j[2].isApprox(expected, 1e-7)) << j[2];
}

TEST(ReprojectionErrorWithVariableCamera, FailsWhereTheProjectionFails) {
  const std::unique_ptr<ceres::CostFunction> cost =
      slam::optimization::createReprojectionErrorWithVariableCamera(
          &kRadial, 3, Eigen::Vector2f::Zero(), Eigen::Matrix2f::Identity());
  const Blocks blocks = {{0, 0, 0}, {0, 0, 0, 1}, {3, 0, 1}, {0, 0, 0}, {0, 0, 0, 1}, {400, 0, 0}};
  double residuals[2];
  // A false return is how a Ceres cost function reports that it cannot be evaluated at these
  // parameters, so the projection's failure has to be passed on. Null Jacobians ask for residuals
  // only, and the temporary pointer array lives until the call returns.
  EXPECT_FALSE(cost->Evaluate(slamtest::pointers(blocks).data(), residuals, nullptr));
}

}  // namespace
