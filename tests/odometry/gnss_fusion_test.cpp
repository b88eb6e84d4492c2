#include "odometry/gnss_fusion.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "odometry/ekf.hpp"

#include "simulated_walk.hpp"
#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace odometry {
namespace {

using testsupport::SimulatedWalk;

GnssSample fix(double time, const Eigen::Vector3d& position, double accuracy = 1.0) {
  GnssSample sample;
  sample.time = time;
  sample.position = position;
  // Horizontal block diag(a²/√2, a²/√2): its Frobenius norm is a², the accuracy a.
  const double horizontal = accuracy * accuracy / std::sqrt(2.0);
  sample.covariance = Eigen::Vector3d(horizontal, horizontal, 4.0).asDiagonal();
  return sample;
}

// Puts the filter at `position` with heading `heading`, keeping the rest of its state.
void placeFilter(EKF& ekf, const Eigen::Vector3d& position, double heading = 0.0) {
  Eigen::VectorXd state = ekf.state();
  state.segment<3>(ekf.layout().positionIndex(-1)) = position;
  state.segment<4>(ekf.layout().orientationIndex(-1)) = SimulatedWalk::filterOrientation(heading);
  ekf.setState(state);
}

TEST(GnssFusion, GatesFixesByHorizontalAccuracy) {
  struct Case {
    const char* name;
    double limit;
    double accuracy;
    bool kept;
  };
  const Case cases[] = {
      {"accuracy 7 over the limit 6", 6.0, 7.0, false},
      {"accuracy 7 with the test off", 0.0, 7.0, true},
      {"accuracy 7 with a negative limit", -1.0, 7.0, true},
      {"accuracy 5.9 under the limit", 6.0, 5.9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryFusionParameters parameters;
    parameters.maxGnssUncertainty = c.limit;
    const auto fusion = GnssFusion::create(parameters, Eigen::Vector3d::Zero());
    fusion->addSample(fix(1.0, Eigen::Vector3d(1, 2, 3), c.accuracy), nullptr);
    EXPECT_EQ(fusion->popUntil(1.0).has_value(), c.kept);
  }
}

TEST(GnssFusion, QueuesTheTenNewestFixesWithoutAFilter) {
  const OdometryFusionParameters parameters;
  const auto fusion = GnssFusion::create(parameters, Eigen::Vector3d::Zero());
  const auto ekf = createEKF(support::ekfParameters());
  for (int i = 1; i <= 12; ++i)
    fusion->addSample(fix(i, Eigen::Vector3d(100.0 * i, 0, 0)), nullptr);
  EXPECT_EQ(fusion->update(*ekf), nullptr) << "queued fixes never align";
  const std::optional<GnssSample> oldest = fusion->popUntil(0.0);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->time, 3.0);
  const std::optional<GnssSample> newest = fusion->popUntil(1e9);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->time, 12.0);
  EXPECT_FALSE(fusion->popUntil(1e9));
}

// Distances are rounded to single precision and a tie advances to the later fix.
TEST(GnssFusion, PopUntilTakesTheNearestFixAndKeepsLaterOnes) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double t;
    double popped;
    std::optional<double> next;
  };
  const Case cases[] = {
      {"nearer to 2.0", {1.0, 2.0, 3.0}, 2.4, 2.0, 3.0},
      {"a tie between 2.0 and 3.0", {1.0, 2.0, 3.0}, 2.5, 3.0, std::nullopt},
      {"before every fix", {1.0, 2.0, 3.0}, 0.0, 1.0, 2.0},
      {"equal in single precision only", {1.0, 1.0 + 1e-9, 5.0}, 0.0, 1.0 + 1e-9, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OdometryFusionParameters parameters;
    const auto fusion = GnssFusion::create(parameters, Eigen::Vector3d::Zero());
    for (const double time : c.times)
      fusion->addSample(fix(time, Eigen::Vector3d::Zero()), nullptr);
    const std::optional<GnssSample> popped = fusion->popUntil(c.t);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->time, c.popped);
    const std::optional<GnssSample> next = fusion->popUntil(0.0);
    EXPECT_EQ(next.has_value(), c.next.has_value());
    if (next && c.next) {
      EXPECT_EQ(next->time, *c.next);
    }
  }
}

// The filter drives along its x axis while the GNSS track runs north: the alignment turns by
// +90 degrees once the track is more than 30 m from the first fix.
class GnssAlignmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ekf_ = createEKF(support::ekfParameters()); }

  // One step of the drive: the filter and the fix `distance` metres along their tracks.
  void step(double distance) {
    placeFilter(*ekf_, Eigen::Vector3d(distance, 0, 0));
    const Eigen::Vector3d before = ekf_->getPosition();
    fusion_->addSample(fix(distance, kOrigin + Eigen::Vector3d(0, distance, 0)), ekf_.get());
    positionMoved_ = ekf_->getPosition() != before;
  }

  const Eigen::Vector3d kOrigin{500, 200, 10};
  OdometryFusionParameters parameters_;
  Eigen::Vector3d imuToGnss_ = Eigen::Vector3d::Zero();
  std::unique_ptr<EKF> ekf_;
  std::unique_ptr<GnssFusion> fusion_;
  bool positionMoved_ = false;
};

TEST_F(GnssAlignmentTest, AlignsAfterThirtyMetresWithoutUpdatingUntilThen) {
  fusion_ = GnssFusion::create(parameters_, imuToGnss_);
  for (const double distance : {0.0, 10.0, 20.0, 30.0}) {
    SCOPED_TRACE(distance);
    step(distance);
    EXPECT_FALSE(positionMoved_);
    EXPECT_EQ(fusion_->update(*ekf_), nullptr);
  }
  step(30.5);
  EXPECT_FALSE(positionMoved_) << "the aligning fix does not update the filter";
  const std::shared_ptr<GnssOutput> output = fusion_->update(*ekf_);
  ASSERT_NE(output, nullptr);
  EXPECT_TRUE(output->position.isApprox(kOrigin + Eigen::Vector3d(0, 30.5, 0), 1e-12))
      << output->position.transpose();
  EXPECT_THAT(output->orientation,
              testsupport::IsNearQuaternion(SimulatedWalk::filterOrientation(M_PI / 2), 1e-12));

  Eigen::VectorXd state = ekf_->state();
  state.segment<3>(ekf_->layout().index(EkfVariable::VEL)) = Eigen::Vector3d(2, 0, 0);
  ekf_->setState(state);
  EXPECT_TRUE(fusion_->update(*ekf_)->velocity.isApprox(Eigen::Vector3d(0, 2, 0), 1e-12));

  // A fix 2 m east of the track (the filter's -y) pulls the filter that way.
  const Eigen::Vector3d before = ekf_->getPosition();
  fusion_->addSample(fix(31.0, kOrigin + Eigen::Vector3d(2, 30.5, 0)), ekf_.get());
  const Eigen::Vector3d moved = ekf_->getPosition() - before;
  EXPECT_LT(moved.y(), 0.0) << moved.transpose();
  EXPECT_NEAR(moved.x(), 0.0, 1e-9);
}

TEST_F(GnssAlignmentTest, ReportsGlobalPosesWithoutFusingWhenFusionIsOff) {
  parameters_.useGnssVioFusion = false;
  fusion_ = GnssFusion::create(parameters_, imuToGnss_);
  for (const double distance : {0.0, 31.0, 40.0, 50.0}) step(distance);
  EXPECT_FALSE(positionMoved_);
  const std::shared_ptr<GnssOutput> output = fusion_->update(*ekf_);
  ASSERT_NE(output, nullptr);
  EXPECT_TRUE(output->position.isApprox(kOrigin + Eigen::Vector3d(0, 50, 0), 1e-9));
}

// With a lever arm the device sits behind the antenna: the output is the fix less the arm, turned
// into ENU by the device's heading and the alignment.
TEST_F(GnssAlignmentTest, TakesTheLeverArmOutOfTheAntennaPosition) {
  imuToGnss_ = Eigen::Vector3d(0.5, 0.2, 1.0);
  fusion_ = GnssFusion::create(parameters_, imuToGnss_);
  for (const double distance : {0.0, 31.0}) {
    placeFilter(*ekf_, Eigen::Vector3d(distance, 0, 0), 0.3);
    fusion_->addSample(fix(distance, kOrigin + Eigen::Vector3d(0, distance, 0)), ekf_.get());
  }
  const std::shared_ptr<GnssOutput> output = fusion_->update(*ekf_);
  ASSERT_NE(output, nullptr);
  // Device heading 0.3 in the filter frame, turned by +90 degrees into ENU.
  const Eigen::Vector3d arm =
      Eigen::AngleAxisd(M_PI / 2 + 0.3, Eigen::Vector3d::UnitZ()) * imuToGnss_;
  EXPECT_TRUE(output->position.isApprox(kOrigin + Eigen::Vector3d(0, 31, 0) - arm, 1e-12))
      << output->position.transpose();
}

// GNSS fixes of the simulator's walk, stretched into a drive of laps about 60 m across, turned by
// a known heading and shifted, with 0.5 to 2 m noise, into a filter that follows the drive from
// exact IMU readings: the alignment, made from two noisy fixes, is off in heading and offset, yet
// after it every global output stays within 3 sigma of the truth (sigma from the output's own
// covariance).
TEST(GnssFusion, GlobalOutputFollowsTheTrueTrackWithinThreeSigma) {
  const auto simulator = sim::buildSimulator(SimulatedWalk::walkOnlySettings(3));
  const SimulatedWalk walk(*simulator, 20.0, 4.0);
  const double heading = 0.7;
  const Eigen::Vector3d offset(120.0, -45.0, 3.0);
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()).matrix();
  const double noiseScale = support::defaultPart<OdometryPropagationParameters>().noiseScale;
  const auto ekf = createEKF(support::ekfParameters());
  const OdometryFusionParameters parameters;
  const auto fusion = GnssFusion::create(parameters, Eigen::Vector3d::Zero());
  walk.start(*ekf, 0.0);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> accuracyOf(0.5, 2.0);
  std::normal_distribution<double> unit(0.0, 1.0);
  int checked = 0;
  const int duration = 150;
  for (int second = 1; second <= duration; ++second) {
    walk.propagate(*ekf, second - 1.0, second, 0.005);
    const Eigen::Vector3d truth = turn * walk.at(second).position + offset;
    const double sigma = accuracyOf(random);
    const Eigen::Vector3d noise(sigma * unit(random), sigma * unit(random), 0.0);
    GnssSample sample = fix(second, truth + noise);
    sample.covariance = Eigen::Vector3d(sigma * sigma, sigma * sigma, 4.0).asDiagonal();
    fusion->addSample(sample, ekf.get());
    const std::shared_ptr<GnssOutput> output = fusion->update(*ekf);
    if (!output) continue;
    const Eigen::Vector3d error = output->position - truth;
    const Eigen::Matrix3d covariance = output->positionCovariance / (noiseScale * noiseScale);
    for (int axis = 0; axis < 2; ++axis) {
      EXPECT_LE(std::abs(error(axis)), 3.0 * std::sqrt(covariance(axis, axis)))
          << "second " << second << " axis " << axis << " error " << error.transpose();
    }
    ++checked;
  }
  EXPECT_GT(checked, duration - 30) << "aligned within the first 30 s";
}

}  // namespace
}  // namespace odometry
