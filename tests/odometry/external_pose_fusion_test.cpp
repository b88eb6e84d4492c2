#include "odometry/external_pose_fusion.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "util/pose_math.hpp"

#include "simulated_walk.hpp"
#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace odometry {
namespace {

using testsupport::SimulatedWalk;

// The public orientation of a device at `heading`, tilted by `roll` about its x axis: the
// conjugate of the filter's convention.
Eigen::Vector4d publicOrientation(double heading, double roll = 0.0) {
  const Eigen::Quaterniond q = Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
  return util::wxyzFromQuaternion(q);
}

SampleSync::PoseSample pose(double time,
                            const Eigen::Vector3d& position,
                            double heading,
                            double variance = 1e-6) {
  SampleSync::PoseSample sample;
  sample.time = time;
  sample.position = position;
  sample.orientation = publicOrientation(heading);
  sample.positionCovariance = variance * Eigen::Matrix3d::Identity();
  sample.orientationVariance = 0.01;
  return sample;
}

// A filter with a trail of three poses 0.1 s apart (current at 1.0 s) along x, heading 0, and a
// state index that matches it.
class ExternalPoseFusionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  void reset() {
    // The parts the tests change, back at their defaults.
    parameters_.part<OdometryTrailParameters>() = OdometryTrailParameters();
    parameters_.part<OdometryFusionParameters>() = OdometryFusionParameters();
    parameters_.part<OdometryTrailParameters>().cameraTrailLength = 3;
    parameters_.part<OdometryTrailParameters>().cameraTrailHanoiLength = 0;
    ekf_ = createEKF(support::ekfParameters(parameters_));
    Eigen::VectorXd state = ekf_->state();
    const EkfStateLayout& layout = ekf_->layout();
    for (int i = -1; i < 3; ++i) {
      state.segment<3>(layout.positionIndex(i)) = Eigen::Vector3d(1.0 - 0.1 * (i + 1), 0, 0);
      state.segment<4>(layout.orientationIndex(i)) = SimulatedWalk::filterOrientation(0.0);
    }
    ekf_->setState(state);
    index_ = std::make_unique<EkfStateIndex>(parameters_.whole);
    index_->poses[0].time = 0.7;
    for (int f = 1; f <= 3; ++f) index_->addFrame(f, 0.7 + 0.1 * f);
  }

  std::unique_ptr<ExternalPoseFusion> create() {
    return ExternalPoseFusion::create(parameters_.part<OdometryFusionParameters>());
  }

  support::ParameterRecord parameters_;
  std::unique_ptr<EKF> ekf_;
  std::unique_ptr<EkfStateIndex> index_;
};

// The first pose sets position and heading of the trail pose nearest in time and moves the rest
// of the state with it; the tilt stays the filter's.
TEST_F(ExternalPoseFusionTest, FirstPoseResetsTheNearestTrailPose) {
  struct Case {
    const char* name;
    double time;
    int trailIndex;
  };
  const Case cases[] = {
      {"nearest the current frame", 0.98, -1},
      {"nearest trail pose 1", 0.81, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto fusion = create();
    const Eigen::Vector3d target(5, 6, 1);
    fusion->addSample(pose(c.time, target, 0.5), ekf_.get(), index_.get());
    EXPECT_TRUE(fusion->isPoseSet());
    EXPECT_TRUE(ekf_->getTrailPosition(c.trailIndex).isApprox(target, 1e-12));
    EXPECT_THAT(ekf_->getTrailOrientation(c.trailIndex),
                testsupport::IsNearQuaternion(SimulatedWalk::filterOrientation(0.5), 1e-12));
    // The rigid move keeps the trail's shape: poses 0.1 m apart along the new heading.
    const Eigen::Vector3d step = ekf_->getTrailPosition(-1) - ekf_->getTrailPosition(0);
    EXPECT_TRUE(step.isApprox(0.1 * Eigen::Vector3d(std::cos(0.5), std::sin(0.5), 0), 1e-9))
        << step.transpose();
  }
}

TEST_F(ExternalPoseFusionTest, KeepsTheFilterTiltWhenOnlyTheTiltDiffers) {
  const auto fusion = create();
  SampleSync::PoseSample sample = pose(1.0, Eigen::Vector3d(2, 3, 4), 0.0);
  sample.orientation = publicOrientation(0.0, 0.3);
  fusion->addSample(sample, ekf_.get(), index_.get());
  EXPECT_TRUE(ekf_->getPosition().isApprox(Eigen::Vector3d(2, 3, 4), 1e-12));
  EXPECT_THAT(ekf_->getOrientation(),
              testsupport::IsNearQuaternion(SimulatedWalk::filterOrientation(0.0), 1e-12));
}

// The second pose is a position measurement with the covariance scaled by 0.01²: with a prior
// position variance equal to the scaled measurement variance, the filter moves half way.
TEST_F(ExternalPoseFusionTest, LaterPosesUpdateThePositionWithScaledCovariance) {
  const auto fusion = create();
  fusion->addSample(pose(1.0, Eigen::Vector3d(1, 0, 0), 0.0), ekf_.get(), index_.get());
  const Eigen::Matrix3d prior = ekf_->getPositionCovariance();
  const double noiseScale = parameters_.part<OdometryPropagationParameters>().noiseScale;
  // The sample variance that, scaled by 0.01² and the filter's noise scale², equals the prior.
  const double variance = prior(0, 0) / (noiseScale * noiseScale) / 1e-4;
  fusion->addSample(pose(1.0, Eigen::Vector3d(1.2, 0, 0), 1.0, variance), ekf_.get(), index_.get());
  EXPECT_NEAR(ekf_->getPosition().x(), 1.1, 1e-6);
  EXPECT_THAT(ekf_->getOrientation(),
              testsupport::IsNearQuaternion(SimulatedWalk::filterOrientation(0.0), 1e-9))
      << "the orientation of an update is not used";
}

TEST_F(ExternalPoseFusionTest, ResetsOnEveryPoseWhenFixedToExternalPoses) {
  parameters_.part<OdometryFusionParameters>().fixToExternalPose = true;
  const auto fusion = create();
  fusion->addSample(pose(1.0, Eigen::Vector3d(1, 0, 0), 0.0), ekf_.get(), index_.get());
  fusion->addSample(pose(1.0, Eigen::Vector3d(3, 4, 5), 1.0), ekf_.get(), index_.get());
  EXPECT_TRUE(ekf_->getPosition().isApprox(Eigen::Vector3d(3, 4, 5), 1e-12));
  EXPECT_THAT(ekf_->getOrientation(),
              testsupport::IsNearQuaternion(SimulatedWalk::filterOrientation(1.0), 1e-12));
}

// Dropped poses are neither queued nor used; poses without fusion are queued only.
TEST_F(ExternalPoseFusionTest, DropsOrOnlyQueuesPosesItCannotUse) {
  struct Case {
    const char* name;
    double time;
    double variance;
    bool fusion;
    bool queued;
  };
  const Case cases[] = {
      {"nearest the oldest pose the index holds", 0.69, 1e-6, true, false},
      {"accuracy 7 over the limit 6", 1.0, 49.0 / std::sqrt(2.0), true, false},
      {"fusion switched off", 1.0, 1e-6, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    parameters_.part<OdometryFusionParameters>().useExternalPoseVioFusion = c.fusion;
    const auto fusion = create();
    const Eigen::VectorXd before = ekf_->state();
    fusion->addSample(
        pose(c.time, Eigen::Vector3d(7, 7, 7), 0.5, c.variance), ekf_.get(), index_.get());
    EXPECT_EQ(ekf_->state(), before);
    EXPECT_FALSE(fusion->isPoseSet());
    EXPECT_EQ(fusion->popUntil(1.0).has_value(), c.queued);
  }
}

TEST(ExternalPoseFusion, QueuesTheTenNewestPosesWithoutAFilter) {
  support::ParameterRecord parameters;
  const auto fusion = ExternalPoseFusion::create(parameters.part<OdometryFusionParameters>());
  for (int i = 1; i <= 12; ++i) {
    fusion->addSample(pose(i, Eigen::Vector3d::Zero(), 0.0), nullptr, nullptr);
  }
  EXPECT_FALSE(fusion->isPoseSet());
  const std::optional<SampleSync::PoseSample> oldest = fusion->popUntil(0.0);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->time, 3.0);
  const std::optional<SampleSync::PoseSample> tie = fusion->popUntil(4.5);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->time, 5.0) << "a tie moves on to the later pose";
}

// External poses of the simulator's walk in a frame turned by a known heading and shifted: the
// first one moves the filter into that frame (heading and position; the tilt is the filter's own
// and already right), and the later ones hold its position although the filter, fed an
// accelerometer bias it does not know, would drift by metres on its own.
TEST(ExternalPoseFusion, ResetsIntoTheExternalFrameAndHoldsTheDrift) {
  const auto simulator = sim::buildSimulator(SimulatedWalk::walkOnlySettings(5));
  const SimulatedWalk walk(*simulator);
  const double heading = -1.1;
  const Eigen::Vector3d offset(30.0, 12.0, -2.0);
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()));
  support::ParameterRecord parameters;
  parameters.part<OdometryTrailParameters>().cameraTrailLength = 2;
  parameters.part<OdometryTrailParameters>().cameraTrailHanoiLength = 0;
  const auto fused = createEKF(support::ekfParameters(parameters));
  const auto alone = createEKF(support::ekfParameters(parameters));
  const EkfStateIndex index(parameters.whole);  // one pose: every sample acts on the current pose
  const auto fusion = ExternalPoseFusion::create(parameters.part<OdometryFusionParameters>());
  // Start while walking, so the filter's own track and the external one differ from the outset.
  const double start = 5.0;
  for (EKF* ekf : {fused.get(), alone.get()}) walk.start(*ekf, start);
  const Eigen::Vector3d accBias(0.05, -0.04, 0.0);
  const int ticks = 300;  // 0.1 s apart
  double worstFused = 0.0;
  for (int tick = 1; tick <= ticks; ++tick) {
    const double from = start + (tick - 1) * 0.1;
    for (EKF* ekf : {fused.get(), alone.get()})
      walk.propagate(*ekf, from, from + 0.1, 0.005, accBias);
    const double time = start + tick * 0.1;
    const sim::TrajectoryState truth = simulator->stateAt(time);
    const Eigen::Quaterniond worldFromImu(
        truth.orientation(0), truth.orientation(1), truth.orientation(2), truth.orientation(3));
    SampleSync::PoseSample sample = pose(time, turn * truth.position + offset, 0.0, 1e-4);
    sample.orientation = util::wxyzFromQuaternion(turn * worldFromImu);
    // How far the filter strayed from the external track since the previous pose.
    if (tick > 1)
      worstFused = std::max(worstFused, (fused->getPosition() - sample.position).norm());
    fusion->addSample(sample, fused.get(), &index);
    if (tick == 1) {
      EXPECT_THAT(fused->getOrientation(),
                  testsupport::IsNearQuaternion(
                      SimulatedWalk::filterOrientation(turn * worldFromImu), 1e-4));
      EXPECT_TRUE(fused->getPosition().isApprox(sample.position, 1e-12));
      // 0.1 s of the biased accelerometer separate the filter's velocity from the truth.
      EXPECT_LT((fused->getVelocity() - turn * truth.velocity).norm(), 0.01)
          << "the velocity turns with the pose";
    }
  }
  EXPECT_LT(worstFused, 0.05);
  const Eigen::Vector3d truth = simulator->stateAt(start + ticks * 0.1).position;
  EXPECT_GT((alone->getPosition() - truth).norm(), 5.0) << "the drift held back";
}

}  // namespace
}  // namespace odometry
