/*
 * Checks the relative-pose error between two key frames, in its plain form and in the form with a
 * switch variable. The cost functions take position 1, orientation 1, position 2 and orientation
 * 2, and the robust form a one-element switch after them. Random trials compare Jacobians with
 * central differences, and identity-weighted cases expose the block structure and the direction in
 * which the measurement is read.
 */
#include "slam/optimizer/pose_graph_residuals.hpp"

#include "slam/optimizer/cost_function_check.hpp"
#include "util/rigid_pose.hpp"

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using slamtest::Blocks;

namespace {

// A coarse step suits costs with single-precision parts: rounding noise is divided by the step,
// while the truncation error, around the step squared or 1e-4, stays below the tolerance.
constexpr double kStep = 1e-2;
constexpr double kTolerance = 1e-3;
constexpr float kSwitchPriorCovariance = 0.001f;

// Takes the quaternion in block order x, y, z, w and hands it to Eigen with w first.
util::RigidPose poseOf(const std::vector<double>& position, const std::vector<double>& q) {
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(position[0], position[1], position[2]),
      Eigen::Quaterniond(q[3], q[0], q[1], q[2]));
}

// Fills the diagonal and what lies above it and leaves zeros below. The diagonal is built around
// 20 so that it outweighs the other entries and the matrix stays well away from singular.
Eigen::Matrix<float, 6, 6> randomSqrtInformation(std::mt19937& engine) {
  const std::vector<double> v = slamtest::randomVector(engine, 36, 1.0);
  Eigen::Matrix<float, 6, 6> s = Eigen::Matrix<float, 6, 6>::Zero();
  for (int i = 0; i < 6; ++i) {
    s(i, i) = 20.0f + 5.0f * static_cast<float>(v[i]);
    for (int j = i + 1; j < 6; ++j) s(i, j) = static_cast<float>(v[6 * i + j]);
  }
  return s;
}

TEST(PoseGraph3dErrorTerm, JacobiansMatchCentralDifferences) {
  std::mt19937 engine(21);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    // Elements of a braced list are evaluated from left to right, so the draws have a fixed order.
    const Blocks blocks = {slamtest::randomVector(engine, 3, 1.0),
                           slamtest::randomOrientation(engine),
                           slamtest::randomVector(engine, 3, 1.0),
                           slamtest::randomOrientation(engine)};
    const util::RigidPose measurement =
        poseOf(slamtest::randomVector(engine, 3, 1.0), slamtest::randomOrientation(engine));
    const Eigen::Matrix<float, 6, 6> s = randomSqrtInformation(engine);
    const std::unique_ptr<ceres::CostFunction> plain =
        slam::optimization::createPoseGraph3dErrorTerm(measurement, s);
    slamtest::expectJacobiansNear(*plain, blocks, {false, true, false, true}, kStep, kTolerance);

    Blocks switched = blocks;
    // The switch is centred on 0.5, away from the value 0 at which the relative-pose error would
    // be switched off and its Jacobians would have little to show.
    switched.push_back(slamtest::randomVector(engine, 1, 0.4));
    switched.back()[0] += 0.5;
    const std::unique_ptr<ceres::CostFunction> robust =
        slam::optimization::createPoseGraph3dRobustErrorTerm(
            measurement, s, kSwitchPriorCovariance);
    // The flag list grows by one false entry, because the switch is an ordinary scalar and not a
    // quaternion.
    slamtest::expectJacobiansNear(
        *robust, switched, {false, true, false, true, false}, kStep, kTolerance);
  }
}

// With S = I the rows are the raw errors: the position rows cannot depend on orientation 1, and
// the two positions enter with opposite signs.
TEST(PoseGraph3dErrorTerm, JacobianStructure) {
  std::mt19937 engine(22);
  const Blocks blocks = {slamtest::randomVector(engine, 3, 1.0),
                         slamtest::randomOrientation(engine),
                         slamtest::randomVector(engine, 3, 1.0),
                         slamtest::randomOrientation(engine)};
  const std::unique_ptr<ceres::CostFunction> cost = slam::optimization::createPoseGraph3dErrorTerm(
      poseOf({0.1, 0.2, 0.3}, slamtest::randomOrientation(engine)),
      Eigen::Matrix<float, 6, 6>::Identity());
  // Indices follow the blocks: 0 and 2 are the positions, 1 and 3 the orientations. An orientation
  // has four columns here, one per stored coefficient.
  const std::vector<Eigen::MatrixXd> j = slamtest::jacobiansOf(*cost, blocks);
  // Exact equality is intended: these entries should be the same numbers with opposite signs, or
  // true zeros.
  EXPECT_EQ(j[2], -j[0]);
  EXPECT_EQ(j[0].bottomRows(3), Eigen::MatrixXd::Zero(3, 3));
  EXPECT_EQ(j[1].topRows(3), Eigen::MatrixXd::Zero(3, 4));
}

// The measurement is the pose of the first key frame in the frame of the second; a reversed
// reading passes the consistent case only by chance of symmetry, which the swapped case rules out.
TEST(PoseGraph3dErrorTerm, ZeroForTheMeasuredRelativePoseAndNotForTheSwappedOne) {
  std::mt19937 engine(23);
  const std::vector<double> t1 = {1, 2, 3}, t2 = {-1, 0.5, 2};
  const std::vector<double> q1 = slamtest::randomOrientation(engine);
  const std::vector<double> q2 = slamtest::randomOrientation(engine);
  // T2⁻¹·T1 takes coordinates from frame 1 to frame 2, so its translation is where key frame 1
  // lies as seen from key frame 2.
  const util::RigidPose measured = poseOf(t2, q2).inverse() * poseOf(t1, q1);
  const std::unique_ptr<ceres::CostFunction> cost = slam::optimization::createPoseGraph3dErrorTerm(
      measured, Eigen::Matrix<float, 6, 6>::Identity());
  EXPECT_LT(slamtest::residualsOf(*cost, {t1, q1, t2, q2}).norm(), 1e-5);
  // With the poses swapped the relative pose becomes the inverse of the measured one. A cost that
  // read the measurement backwards would be near zero here and large above.
  EXPECT_GT(slamtest::residualsOf(*cost, {t2, q2, t1, q1}).norm(), 0.1);
}

}  // namespace
