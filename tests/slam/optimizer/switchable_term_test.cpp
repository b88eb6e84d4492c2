/*
 * Compares each switchable term with its plain counterpart on the same measurement, information
 * matrix and poses. The robust form takes one more parameter block, the switch s, and returns a
 * seventh residual that prices turning the link off. The plain term is evaluated once per case,
 * and its residual and Jacobians, scaled by s, are the reference for each switch value.
 */
#include "slam/optimizer/switchable_term.hpp"

#include "slam/optimizer/cost_function_check.hpp"
#include "slam/optimizer/pose_graph_residuals.hpp"
#include "slam/optimizer/prior_residuals.hpp"
#include "util/rigid_pose.hpp"

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using slamtest::Blocks;

namespace {

// The prior's weight is the square root of the inverse covariance: sqrt(1 / 0.001) = sqrt(1000),
// about 31.62.
constexpr float kSwitchPriorCovariance = 0.001f;

util::RigidPose randomPose(std::mt19937& engine) {
  const std::vector<double> p = slamtest::randomVector(engine, 3, 1.0);
  const std::vector<double> q = slamtest::randomOrientation(engine);
  return util::RigidPose::fromPositionAndOrientation(Eigen::Vector3d(p[0], p[1], p[2]),
                                                     Eigen::Quaterniond(q[3], q[0], q[1], q[2]));
}

// s = 1 must give the plain link and a free switch prior, s = 0 must remove the link at the price
// ½·w_s² while the switch column keeps the unscaled error that decides whether to switch back.
TEST(SwitchableTerms, SwitchScalesTheTermAndPricesItsRemoval) {
  std::mt19937 engine(41);
  // A full matrix, 21 on the diagonal and 1 elsewhere, so each whitened row depends on all six
  // error components.
  const Eigen::Matrix<float, 6, 6> sqrtInformation =
      Eigen::Matrix<float, 6, 6>::Identity() * 20.0f + Eigen::Matrix<float, 6, 6>::Ones();
  const util::RigidPose measurement = randomPose(engine);
  const Blocks twoPoses = {slamtest::randomVector(engine, 3, 3.0),
                           slamtest::randomOrientation(engine),
                           slamtest::randomVector(engine, 3, 3.0),
                           slamtest::randomOrientation(engine)};
  const Blocks onePose = {twoPoses[0], twoPoses[1]};
  struct Case {
    const char* name;
    std::unique_ptr<ceres::CostFunction> plain;
    std::unique_ptr<ceres::CostFunction> robust;
    Blocks poses;
  };
  Case cases[] = {
      {"pose graph",
       slam::optimization::createPoseGraph3dErrorTerm(measurement, sqrtInformation),
       slam::optimization::createPoseGraph3dRobustErrorTerm(
           measurement, sqrtInformation, kSwitchPriorCovariance),
       twoPoses},
      {"pose prior",
       slam::optimization::createPosePriorErrorTerm(measurement, sqrtInformation),
       slam::optimization::createPosePriorRobustErrorTerm(
           measurement, sqrtInformation, kSwitchPriorCovariance),
       onePose},
  };
  const double switchWeight = std::sqrt(1000.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::VectorXd plain;
    const std::vector<Eigen::MatrixXd> plainJacobians =
        slamtest::jacobiansOf(*c.plain, c.poses, &plain);
    // The switch is appended after the poses, so its index equals the number of pose blocks: 4 for
    // the pose graph, 2 for the prior.
    const size_t switchBlock = c.poses.size();
    for (const double s : {0.0, 1.0, 0.25}) {
      SCOPED_TRACE(s);
      Blocks blocks = c.poses;
      blocks.push_back({s});
      Eigen::VectorXd r;
      const std::vector<Eigen::MatrixXd> j = slamtest::jacobiansOf(*c.robust, blocks, &r);
      // The bound scales with the plain residual instead of s times it, so it stays usable at s =
      // 0, where a purely relative comparison would demand an exact zero.
      EXPECT_LE((r.head(6) - s * plain).norm(), 1e-6 * plain.norm());
      // At s = 0.25 the row is 0.75 * 31.62, about 23.72. At s = 0 it is the full weight, a cost
      // of ½ * 1000 = 500.
      EXPECT_NEAR(r(6), (1.0 - s) * switchWeight, 1e-4);
      for (size_t k = 0; k < switchBlock; ++k) {
        EXPECT_LE((j[k].topRows(6) - s * plainJacobians[k]).norm(),
                  1e-6 * plainJacobians[k].norm());
        // The prior depends on the switch alone, so moving a pose must not change it.
        EXPECT_TRUE(j[k].row(6).isZero());
      }
      // The derivative of s * e by s is e itself, so this column is the same at all three switch
      // values, including 0.
      EXPECT_TRUE(j[switchBlock].topRows(6).isApprox(plain, 1e-6));
      EXPECT_NEAR(j[switchBlock](6, 0), -switchWeight, 1e-4);
    }
  }
}

}  // namespace
