/*
 * Drives the jump filter frame by frame with chosen back-end poses and checks the position and
 * velocity it reports. The filter predicts its last reported position plus the displacement, and
 * the distance from there to the new input is the deviation. From the deviation comes a weight
 * that moves the reported position from its last value towards the input, not from the prediction.
 * The fixture's run() therefore depends on earlier calls: the first after create() sets the
 * starting position, and later ones blend from what was reported before.
 */
#include "odometry/jump_filter.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/odometry_jump_filter_parameters.hpp"
#include "odometry/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"

#include "support/pose_matchers.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

// The weight at the default alpha 0.5 and soft limit 0.05 m.
TEST(JumpFilter, BlendWeightFollowsStepLengthAndTime) {
  const double timeTerm = 1 - std::exp(-0.5);  // 0.3934693402873666 for dt / tau = alpha
  struct Case {
    const char* name;
    double deviation;
    double step;
    double dt;
    double tau;
    double expected;
  };
  // The expected weight is the larger of a step term, alpha * step / deviation capped at 1, and,
  // beyond the soft limit, a time term (1 - exp(-dt / tau)) * (1 - softLimit / deviation). For
  // deviation 0.04 and step 0.1 the step term is 1.25, capped to 1. For deviation 0.1 and step
  // 0.02 it is 0.1, so the time term, about 0.197, wins. The deviation of 1e-10 must give 0
  // although its step term would reach the cap, and the last two rows must not divide by a zero
  // tau.
  const Case cases[] = {
      {"no deviation", 0.0, 0.1, 0.1, 0.2, 0.0},
      {"a deviation of 1e-10", 1e-10, 0.1, 0.1, 0.2, 0.0},
      {"a step covering the deviation", 0.04, 0.1, 0.1, 0.2, 1.0},
      {"a step of half the deviation", 0.04, 0.04, 0.1, 0.2, 0.5},
      {"beyond the soft limit without motion", 0.1, 0.0, 0.1, 0.2, timeTerm * 0.5},
      {"beyond the soft limit, the step term larger", 0.1, 0.1, 0.1, 0.2, 0.5},
      {"beyond the soft limit, the time term larger", 0.1, 0.02, 0.1, 0.2, timeTerm * 0.5},
      {"no time step", 0.1, 0.0, 0.0, 0.0, 0.0},
      {"no time constant", 0.1, 0.0, 0.1, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(
        JumpFilter::blendWeight(c.deviation, c.step, c.dt, 0.5, c.tau, 0.05), c.expected, 1e-15);
  }
}

class JumpFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 500;
    intrinsics.principalPointX = 320;
    intrinsics.principalPointY = 240;
    camera_ = tracker::Camera::build(intrinsics, 640, 480);
    config_.imuToCamera = Eigen::Matrix4d::Identity();
    // The filter reaches the camera transform through these pointers, which refer to members of
    // the fixture and so stay valid for the whole test.
    frame_.cameraConfig = &config_;
    frames_ = {&frame_};
  }

  // One frame: the back end's pose, how far it moved, seconds since the previous frame.
  Output run(const Eigen::Vector3d& position,
             const Eigen::Vector3d& velocity,
             const Eigen::Vector3d& displacement,
             double dt,
             bool stationary = false) {
    JumpFilterInput input;
    input.pose.position = position;
    input.pose.orientation = orientation_;
    input.pose.velocity = velocity;
    input.pose.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
    input.displacement = displacement;
    input.timeStep = dt;
    Output output;
    output.setPosition(position);
    output.setOrientation(orientation_);
    output.setVelocity(velocity);
    output.stationaryVisual = stationary;
    // An empty list rather than a null pointer: the jitter optimiser, when enabled, then sees a
    // frame without tracks.
    output.points = std::make_shared<std::vector<VisualUpdatePoint>>();
    filter_->filter(input, *camera_, output, frames_);
    // Orientation and angular velocity always pass through.
    EXPECT_THAT(output.getOrientation(), testsupport::IsNearQuaternion(orientation_, 1e-12));
    // Nothing above sets the output's angular velocity, so this holds only if the filter itself
    // writes it from the input pose.
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f(0.1f, 0.2f, 0.3f));
    return output;
  }

  // Starts a filter with no reported position. Tests that change parameters_ do so before calling
  // this.
  void create() { filter_ = createJumpFilter(parameters_, 0); }

  OdometryJumpFilterParameters parameters_;
  std::unique_ptr<tracker::Camera> camera_;
  tracker::FrameSetConfig::CameraConfig config_;
  tracker::Frame frame_;
  std::vector<tracker::Frame*> frames_;
  std::unique_ptr<JumpFilter> filter_;
  // A unit quaternion, 4 * 0.25 = 1, that differs from the identity, so an orientation reset to
  // identity would be noticed.
  const Eigen::Vector4d orientation_ = Eigen::Vector4d(0.5, 0.5, 0.5, 0.5);
};

TEST_F(JumpFilterTest, PassesTheFirstFrameThrough) {
  create();
  // The large displacement has to be ignored, as there is no earlier reported position to add it
  // to.
  const Output output =
      run(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(9, 9, 9), 0.1);
  EXPECT_EQ(output.getPosition(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(4, 5, 6));
}

TEST_F(JumpFilterTest, PassesEverythingThroughWithoutAlpha) {
  parameters_.jumpFilterPoseTrailAlpha = 0.0;
  create();
  run(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero(), 0.1);
  // The deviation is 0.03, under the soft limit, so blending with alpha 0 would give weight 0 and
  // leave the position at the origin. Getting the input back shows that blending is bypassed, and
  // the velocity is the input's 1 m/s, not the difference 0.13 / 0.1 = 1.3.
  const Output output =
      run(Eigen::Vector3d(0.13, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.1, 0, 0), 0.1);
  EXPECT_EQ(output.getPosition(), Eigen::Vector3d(0.13, 0, 0));
  EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(1, 0, 0));
}

// Moving at 1 m/s (no sticky hold) from a reported position at the origin.
TEST_F(JumpFilterTest, BlendsTowardsTheInputByTheWeight) {
  struct Case {
    const char* name;
    Eigen::Vector3d input;
    Eigen::Vector3d displacement;
    double dt;
    Eigen::Vector3d position;
  };
  const double timeTerm = 1 - std::exp(-0.5);
  // Widened to double, 0.05f is about 7e-10 above 0.05. Using the double literal would shift the
  // expected position by more than the relative tolerance of 1e-12 below.
  const double softLimit = 0.05f;  // the key is single precision
  const Case cases[] = {
      {"exactly on the prediction: weight 0", {0.1, 0, 0}, {0.1, 0, 0}, 0.1, {0, 0, 0}},
      {"a step covering the deviation: weight 1", {0.14, 0, 0}, {0.1, 0, 0}, 0.1, {0.14, 0, 0}},
      {"alpha |d| = 0.02 of a deviation of 0.04",
       {0.04, 0.04, 0},
       {0.04, 0, 0},
       0.1,
       {0.02, 0.02, 0}},
      {"beyond the soft limit without motion",
       {0, 0.1, 0},
       {0, 0, 0},
       0.1,
       {0, 0.1 * timeTerm * (1 - softLimit / 0.1), 0}},
      {"a jump over the hard limit restarts", {0.5, 0, 0}, {0.1, 0, 0}, 0.1, {0.5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh filter for each case, so that the next run puts the reported position at the origin
    // instead of blending from the previous case.
    create();
    run(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero(), 0.1);
    const Output output = run(c.input, Eigen::Vector3d(1, 0, 0), c.displacement, c.dt);
    // isApprox is relative to the smaller norm, so it can't accept a tiny residue against an
    // expected zero vector; that case needs the absolute isZero.
    EXPECT_TRUE(output.getPosition().isApprox(c.position, 1e-12) ||
                (output.getPosition().isZero(1e-15) && c.position.isZero()))
        << output.getPosition().transpose();
  }
}

// The reported velocity is the reported position's finite difference, except after a restart.
TEST_F(JumpFilterTest, DifferencesTheReportedPositionForTheVelocity) {
  create();
  run(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero(), 0.1);
  // Deviation 0.04 and step 0.04 give weight 0.5, so the report moves from the origin to (0.02,
  // 0.02, 0), and over 0.1 s that is 0.2 m/s on each axis.
  Output output = run(
      Eigen::Vector3d(0.04, 0.04, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.04, 0, 0), 0.1);
  EXPECT_TRUE(output.getVelocity().isApprox(Eigen::Vector3d(0.2, 0.2, 0), 1e-12));
  // From (0.02, 0.02, 0) the prediction is (0.06, 0.02, 0), the deviation 0.02 and the step term
  // 0.5 * 0.04 / 0.02 = 1. The report therefore lands on the input even with no time elapsed,
  // having moved by (0.04, 0.02, 0).
  output = run(
      Eigen::Vector3d(0.06, 0.04, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.04, 0, 0), 0.0);
  EXPECT_TRUE(output.getVelocity().isApprox(Eigen::Vector3d(0.04, 0.02, 0) / 1e-8, 1e-6))
      << "a zero time step divides by 1e-8";

  // After a jump the filter blends from the new position.
  run(Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.1, 0, 0), 0.1);
  output =
      run(Eigen::Vector3d(2.14, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.1, 0, 0), 0.1);
  EXPECT_TRUE(output.getPosition().isApprox(Eigen::Vector3d(2.14, 0, 0), 1e-12));
}

// A still device (visual stationarity) scales the predicted step by `jumpFilterStickyLimit`: the
// deviation grows and the blend follows the input less.
TEST_F(JumpFilterTest, ScalesThePredictionDownForAStillDevice) {
  struct Case {
    const char* name;
    bool stationary;
    Eigen::Vector3d velocity;
    Eigen::Vector3d position;
  };
  const Case cases[] = {
      // Step 0.1 predicted: input on the prediction, weight 0.
      {"moving", false, {1, 0, 0}, {0, 0, 0}},
      // Step 0.02 predicted, deviation 0.08: weight max(0.5·0.02/0.08, 0.3935·(1 - 0.05/0.08)).
      {"visually still", true, {1, 0, 0}, {0.1 * 0.14755100260776249, 0, 0}},
      // 0.02 m/s of 0.05: the step is scaled by 0.4, deviation 0.06, weight 0.5·0.04/0.06.
      {"slow", false, {0.02, 0, 0}, {0.1 / 3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create();
    run(Eigen::Vector3d::Zero(), c.velocity, Eigen::Vector3d::Zero(), 0.1);
    // The input lies exactly on the unscaled prediction, so any deviation here comes from the
    // scaling alone.
    const Output output =
        run(Eigen::Vector3d(0.1, 0, 0), c.velocity, Eigen::Vector3d(0.1, 0, 0), 0.1, c.stationary);
    EXPECT_TRUE(output.getPosition().isApprox(c.position, 1e-6) ||
                (output.getPosition().isZero(1e-15) && c.position.isZero()))
        << output.getPosition().transpose();
  }
}

// With the jitter optimiser on and fewer than five landmarks seen it succeeds with the blended
// pose, and a still device holds back 80 % of the velocity.
TEST_F(JumpFilterTest, HoldsBackTheVelocityOfAStillDeviceAfterOptimising) {
  parameters_.jumpFilterJitterOptimizerEnabled = true;
  create();
  run(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.3, 0, 0), Eigen::Vector3d::Zero(), 0.1);
  const Output output = run(Eigen::Vector3d(0.01, 0, 0),
                            Eigen::Vector3d(0.3, 0, 0),
                            Eigen::Vector3d(0.01, 0, 0),
                            0.1,
                            true);
  // This is 20 % of the input's 0.3 m/s, not the finite difference of the reported position, which
  // would be 0.00125 / 0.1 = 0.0125 m/s.
  EXPECT_TRUE(output.getVelocity().isApprox(Eigen::Vector3d(0.06, 0, 0), 1e-6))
      << output.getVelocity().transpose();
  // Step 0.002 predicted, deviation 0.008: weight 0.125 of the way to the input.
  EXPECT_TRUE(output.getPosition().isApprox(Eigen::Vector3d(0.00125, 0, 0), 1e-7))
      << output.getPosition().transpose();
}

TEST_F(JumpFilterTest, NeedsAFrameForTheCameraTransform) {
  create();
  frames_.clear();
  // The first frame passes through without looking at the frame list, so this call must succeed;
  // only the following one needs the camera transform and throws.
  run(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero(), 0.1);
  EXPECT_THROW(
      run(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.1, 0, 0), 0.1),
      std::out_of_range);
}

}  // namespace
}  // namespace odometry
