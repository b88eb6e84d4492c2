/*
 * Checks the unscented propagation of the filter state and covariance, mostly by calling it
 * directly and once through the complete filter. The direct tests build a layout from shared
 * parameters, fill a state and covariance for it, and let propagate overwrite both in place. The
 * results are then compared with a saved copy, a second run or the linearised EKF propagation. The
 * last test goes through createEKF and recognises the unscented variant by its empty transition
 * matrix.
 */
#include "odometry/unscented_propagation.hpp"

#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_state_layout.hpp"

#include "filter_parts.hpp"
#include <gtest/gtest.h>

#include <cstdlib>

namespace odometry {
namespace {

using fixtures::FilterParts;

struct FilterState {
  Eigen::VectorXd x;
  Eigen::MatrixXd P;
};

// A moving, tilted state with a two-pose trail and one map point, and a covariance that couples
// everything but is small enough for the linearisation to hold over one step.
FilterState coupledState(const EkfStateLayout& layout) {
  const int d = static_cast<int>(layout.dimension());
  FilterState s;
  s.x = Eigen::VectorXd::Zero(d);
  s.x.segment<3>(0) << 1.0, -2.0, 0.5;
  s.x.segment<3>(3) << 0.3, 0.2, -0.1;
  // Normalised because these four entries are the orientation quaternion, which must have unit
  // length to be a rotation.
  s.x.segment<4>(6) = Eigen::Vector4d(0.9, 0.2, -0.3, 0.25).normalized();
  s.x.segment<3>(10) << 0.01, -0.02, 0.015;
  s.x.segment<3>(13) << 0.05, 0.03, -0.04;
  // Gives trail and map entries the distinct values 0, 0.1, 0.2 and so on, so a shifted or swapped
  // entry would show.
  for (int i = 0; i < d - 17; ++i) s.x(17 + i) = 0.1 * i;
  // Eigen's Random draws from std::rand, so reseeding here makes every call with the same layout
  // return an identical covariance. The tests that propagate two states rely on that.
  std::srand(21);
  const Eigen::MatrixXd root = Eigen::MatrixXd::Random(d, d);
  // The product alone is only positive semidefinite; adding the identity keeps every eigenvalue at
  // or above about 1e-6.
  s.P = 1e-6 * (root * root.transpose() + Eigen::MatrixXd::Identity(d, d));
  return s;
}

FilterParts trailParameters() {
  FilterParts parameters;
  parameters.trail.cameraTrailLength = 2;
  parameters.trail.hybridMapSize = 1;
  parameters.propagation.noiseScale = 1.0;
  return parameters;
}

TEST(UnscentedPropagation, ReproducesWhatTheModelLeavesAlone) {
  FilterParts parameters = trailParameters();
  // With non-zero reversion, a bias mean that decayed during the step would fail the tail
  // comparison below.
  parameters.propagation.noiseProcessBAARev = 0.5;
  parameters.propagation.noiseProcessBGARev = 0.5;
  const EkfStateLayout layout(parameters.trail);
  FilterState s = coupledState(layout);
  const FilterState before = s;
  const auto ukf = buildUnscentedPropagation(parameters.propagation, s.P);
  ukf->propagate({Eigen::Vector3d(0.2, -0.1, 0.3), Eigen::Vector3d(0.5, 0.2, 9.7), 0.01, false},
                 s.x,
                 s.P,
                 layout);
  const int d = static_cast<int>(s.x.size());
  // The first 10 entries are position (3), velocity (3) and quaternion (4).
  const int kept = d - 10;  // biases, time shift, trail and map point
  EXPECT_TRUE(s.x.tail(kept).isApprox(before.x.tail(kept), 1e-12));
  // Starts at 17, not 10, so the covariance of the biases and time shift is not compared.
  EXPECT_TRUE(s.P.bottomRightCorner(d - 17, d - 17)
                  .isApprox(before.P.bottomRightCorner(d - 17, d - 17), 1e-9));
  // Guards against a propagation that does nothing: 0.01 s at 0.3 m/s already moves x by about
  // 0.003.
  EXPECT_NE(s.x.head<3>(), before.x.head<3>());
  EXPECT_TRUE(ukf->transitionMatrix().size() == 0);
}

TEST(UnscentedPropagation, IgnoresTheStationaryFlag) {
  FilterParts parameters = trailParameters();
  const EkfStateLayout layout(parameters.trail);
  FilterState moving = coupledState(layout);
  FilterState flagged = coupledState(layout);
  const Eigen::Vector3d gyro(0.2, -0.1, 0.3);
  const Eigen::Vector3d acc(0.5, 0.2, 9.7);
  buildUnscentedPropagation(parameters.propagation, moving.P)
      ->propagate({gyro, acc, 0.01, false}, moving.x, moving.P, layout);
  buildUnscentedPropagation(parameters.propagation, flagged.P)
      ->propagate({gyro, acc, 0.01, true}, flagged.x, flagged.P, layout);
  // Exact equality, so the flag may not change even the rounding.
  EXPECT_EQ(moving.x, flagged.x);
  EXPECT_EQ(moving.P, flagged.P);
}

// Over a short step both propagations approximate the same density: a sign or frame error in
// either shows up as a disagreement far above the linearisation error.
TEST(UnscentedPropagation, AgreesWithTheLinearisedPropagationOverAShortStep) {
  FilterParts parameters = trailParameters();
  parameters.propagation.noiseProcessBAA = 0.0;  // no bias walk or decay, which only the EKF has
  parameters.propagation.noiseProcessBGA = 0.0;
  parameters.propagation.noiseProcessAcc = 0.03;
  parameters.propagation.noiseProcessGyro = 0.01;
  const EkfStateLayout layout(parameters.trail);
  const int n = layout.index(EkfVariable::CAM);
  FilterState linear = coupledState(layout);
  FilterState unscented = coupledState(layout);
  const Eigen::Vector3d gyro(0.2, -0.1, 0.3);
  const Eigen::Vector3d acc(0.5, 0.2, 9.7);
  buildEkfInertial(parameters, linear.P, n)
      ->propagate({gyro, acc, 0.01, false}, linear.x, linear.P, layout);
  buildUnscentedPropagation(parameters.propagation, unscented.P)
      ->propagate({gyro, acc, 0.01, false}, unscented.x, unscented.P, layout);
  EXPECT_LT((linear.x - unscented.x).cwiseAbs().maxCoeff(), 1e-6);
  const Eigen::MatrixXd difference = linear.P - unscented.P;
  // Relative to the norm, because the covariance is scaled by 1e-6 and a fixed bound could pass
  // trivially.
  EXPECT_LT(difference.norm(), 1e-3 * linear.P.norm()) << difference.cwiseAbs().maxCoeff();
}

TEST(UnscentedPropagation, IsChosenByTheFilterWithUseUkf) {
  FilterParts parameters;
  parameters.filter.useUkf = true;
  parameters.trail.cameraTrailLength = 3;
  const auto ekf = createEKF(parameters);
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 0.0);
  ekf->predict(Eigen::Vector3d(0, 0, 0.5), Eigen::Vector3d(0, 0, 9.819), 0.01);
  EXPECT_EQ(ekf->getTransitionMatrix().size(), 0);
  // The step turns 0.5 × 0.01 = 0.005 rad, so from an unrotated start this component would be
  // about -0.0025.
  EXPECT_LT(ekf->getOrientation()(3), 0.0) << "turned by the rate";
}

}  // namespace
}  // namespace odometry
