/*
 * Checks the dead reckoning of ImuFrontEnd::Integrator and its smoothing after a reset. The tests
 * build an anchor Output, load it with setFromOutput, feed hand-made IMU samples through propagate
 * and read the result from blendedState. Expected values come from closed-form motion or from a
 * second integrator fed the same samples. setFromOutput comes before propagate, which integrates
 * from the anchor, and before startCorrection, whose jump is measured against the state just
 * loaded.
 */
#include "odometry/imu_front_end_integrator.hpp"

#include "odometry/imu_front_end.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"

#include "support/pose_matchers.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace odometry {
namespace {

using testsupport::IsNearQuaternion;

// Goes both into the integrators and into the simulated accelerometer readings, so a level device
// at rest has zero net acceleration whatever the exact value.
constexpr double kGravity = 9.819;
// Sine and cosine of 45 degrees, the half angle in the quaternion of a quarter turn.
const double kHalfSqrt2 = std::sqrt(0.5);

// Gyroscope and accelerometer share one timestamp, so the step length is simply the difference
// between consecutive sample times.
ImuSample sampleAt(double time, const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc) {
  ImuSample sample;
  sample.time = time;
  sample.accTime = time;
  sample.gyro = gyro;
  sample.acc = acc;
  return sample;
}

// Biases are not set here; a test that needs them writes biasMean on the returned value.
Output anchorAt(double time,
                const Eigen::Vector3d& position,
                const Eigen::Vector4d& orientation,
                const Eigen::Vector3d& velocity) {
  Output output;
  output.time = time;
  output.setPosition(position);
  output.setOrientation(orientation);
  output.setVelocity(velocity);
  return output;
}

// Cancels gravity for any orientation that only yaws, which leaves the velocity constant during
// propagation.
const Eigen::Vector3d kAtRest(0, 0, kGravity);

TEST(ImuFrontEndIntegrator, SamplesNotLaterThanTheStateOnlyMoveItsTime) {
  // The sample lands exactly on the state's time of 1.0, then half a second before it at 0.5.
  for (double dt : {0.0, -0.5}) {
    SCOPED_TRACE(dt);
    ImuFrontEnd::Integrator integrator(kGravity);
    integrator.setFromOutput(anchorAt(
        1.0, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(1, 0, 0)));
    // Large rates and accelerations make any accidental integration visible. The exact comparisons
    // below hold because the pose and velocity must not be touched at all.
    integrator.propagate(sampleAt(1.0 + dt, Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(5, 5, 5)));
    const ImuFrontEnd::KinematicState state = integrator.blendedState();
    EXPECT_EQ(state.time, 1.0 + dt);
    EXPECT_EQ(state.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(state.velocity, Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(state.orientation, Eigen::Vector4d(1, 0, 0, 0));
  }
}

// Accelerometer readings are taken from the IMU to the world frame with R(q)ᵀ and gravity is
// removed; the position step uses the velocity of the start of the interval. A quarter turn about
// z (world-to-IMU) takes IMU x to world -y: a transposed rotation would give +y.
TEST(ImuFrontEndIntegrator, IntegratesSpecificForceInTheWorldFrame) {
  struct Case {
    const char* name;
    Eigen::Vector4d orientation;
    Eigen::Vector3d acc;
    Eigen::Vector3d expectedAcceleration;
  };
  const Case cases[] = {
      {"at rest", {1, 0, 0, 0}, {0, 0, kGravity}, {0, 0, 0}},
      {"forward, level", {1, 0, 0, 0}, {1, 0, kGravity}, {1, 0, 0}},
      {"forward, yawed a quarter turn",
       {kHalfSqrt2, 0, 0, kHalfSqrt2},
       {1, 0, kGravity},
       {0, -1, 0}},
      {"free fall", {1, 0, 0, 0}, {0, 0, 0}, {0, 0, -kGravity}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImuFrontEnd::Integrator integrator(kGravity);
    integrator.setFromOutput(
        anchorAt(0.0, Eigen::Vector3d::Zero(), c.orientation, Eigen::Vector3d::Zero()));
    integrator.propagate(sampleAt(0.5, Eigen::Vector3d::Zero(), c.acc));
    ImuFrontEnd::KinematicState state = integrator.blendedState();
    EXPECT_LT((state.acceleration - c.expectedAcceleration).norm(), 1e-12)
        << state.acceleration.transpose();
    EXPECT_TRUE(state.position.isZero(1e-15)) << "the first step starts at rest";
    EXPECT_THAT(state.orientation, IsNearQuaternion(c.orientation, 1e-15));
    // The second step is the first to move the position, because only now is the velocity at the
    // start of the interval non-zero.
    integrator.propagate(sampleAt(1.0, Eigen::Vector3d::Zero(), c.acc));
    state = integrator.blendedState();
    EXPECT_LT((state.velocity - c.expectedAcceleration).norm(), 1e-12)
        << state.velocity.transpose();
    // After 0.5 s the velocity is 0.5a, and the second 0.5 s step adds 0.5 * 0.5a = 0.25a. The
    // exact motion over 1 s would give 0.5a, so this value pins down the integration scheme.
    const Eigen::Vector3d expectedPosition = 0.25 * c.expectedAcceleration;
    EXPECT_LT((state.position - expectedPosition).norm(), 1e-12) << state.position.transpose();
  }
}

// A constant rate ω about z turns the IMU by +ωt in the world, so the world-to-IMU quaternion is
// (cos(ωt/2), 0, 0, -sin(ωt/2)); a flipped Ω would turn the other way. The world-frame rate of a
// yaw-only motion is the IMU rate itself.
TEST(ImuFrontEndIntegrator, RotatesByTheGyroscopeRateInTheFilterConvention) {
  const double rate = 0.8;
  const Eigen::Vector3d bias(0.01, -0.02, 0.03);
  Output anchor =
      anchorAt(0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero());
  // The same bias is added to every gyroscope reading below, so removing it leaves a pure yaw rate
  // of 0.8 rad/s.
  anchor.biasMean.gyroscopeAdditive = bias;
  anchor.biasMean.accelerometerAdditive = Eigen::Vector3d(0.1, 0, 0);
  ImuFrontEnd::Integrator integrator(kGravity);
  integrator.setFromOutput(anchor);
  // 100 steps of 0.01 s make 1 s, hence a turn of 0.8 rad and a half angle of 0.4 rad.
  for (int i = 1; i <= 100; ++i) {
    integrator.propagate(
        sampleAt(0.01 * i, Eigen::Vector3d(0, 0, rate) + bias, Eigen::Vector3d(0.1, 0, kGravity)));
  }
  const ImuFrontEnd::KinematicState state = integrator.blendedState();
  const double angle = rate * 1.0;
  EXPECT_THAT(
      state.orientation,
      IsNearQuaternion(Eigen::Vector4d(std::cos(angle / 2), 0, 0, -std::sin(angle / 2)), 1e-9));
  EXPECT_TRUE(state.angularVelocity.isApprox(Eigen::Vector3d(0, 0, rate), 1e-9))
      << state.angularVelocity.transpose();
  // Left in, the 0.1 m/s² bias would build up to roughly 0.1 m/s within the second.
  EXPECT_TRUE(state.velocity.isZero(1e-9)) << "the accelerometer bias is removed";
}

// The correction reports the old prediction right after a reset and decays linearly with IMU time
// to the new state; reference: a second integrator that follows the same samples uncorrected.
TEST(ImuFrontEndIntegrator, BlendsFromThePreviousPredictionToTheNewState) {
  // The half angle is 0.05, so the new anchor is yawed by 0.1 rad against the previous prediction.
  const Eigen::Vector4d turned(std::cos(0.05), 0, 0, std::sin(0.05));
  const Output newAnchor =
      anchorAt(2.0, Eigen::Vector3d(1, 0, 0), turned, Eigen::Vector3d(0.5, 0, 0));
  ImuFrontEnd::KinematicState previous;
  previous.time = 2.0;
  // The jump (0.1, 0.05, 0) is about 0.112 m long, below the 0.2 limit passed to startCorrection,
  // so it is blended rather than taken at once.
  previous.position = Eigen::Vector3d(1.1, 0.05, 0);
  previous.orientation = Eigen::Vector4d(1, 0, 0, 0);
  previous.velocity = Eigen::Vector3d(0.4, 0, 0);

  ImuFrontEnd::Integrator corrected(kGravity);
  ImuFrontEnd::Integrator reference(kGravity);
  corrected.setFromOutput(newAnchor);
  reference.setFromOutput(newAnchor);
  corrected.startCorrection(previous, 1.0, 0.2);

  ImuFrontEnd::KinematicState blended = corrected.blendedState();
  EXPECT_TRUE(blended.position.isApprox(previous.position, 1e-12)) << blended.position.transpose();
  EXPECT_TRUE(blended.velocity.isApprox(previous.velocity, 1e-12)) << blended.velocity.transpose();
  EXPECT_THAT(blended.orientation, IsNearQuaternion(previous.orientation, 1e-12));

  const Eigen::Vector3d positionJump = previous.position - newAnchor.position;
  const Eigen::Vector3d velocityJump = previous.velocity - newAnchor.velocity;
  // Four steps of 0.125 s cover half of the 1 s correction, so half of each jump should remain. In
  // x the reference reaches 1 + 0.5 * 0.5 = 1.25 and the blended position 1.30.
  for (int i = 1; i <= 4; ++i) {
    const ImuSample sample = sampleAt(2.0 + 0.125 * i, Eigen::Vector3d::Zero(), kAtRest);
    corrected.propagate(sample);
    reference.propagate(sample);
  }
  blended = corrected.blendedState();
  const ImuFrontEnd::KinematicState state = reference.blendedState();
  EXPECT_TRUE(blended.position.isApprox(state.position + 0.5 * positionJump, 1e-12))
      << blended.position.transpose();
  EXPECT_TRUE(blended.velocity.isApprox(state.velocity + 0.5 * velocityJump, 1e-12));
  EXPECT_EQ(blended.time, state.time);

  // The last sample falls at exactly 3.0, since 0.125 has an exact binary form, and that is the
  // end of the correction.
  for (int i = 5; i <= 8; ++i) {
    const ImuSample sample = sampleAt(2.0 + 0.125 * i, Eigen::Vector3d::Zero(), kAtRest);
    corrected.propagate(sample);
    reference.propagate(sample);
  }
  blended = corrected.blendedState();
  const ImuFrontEnd::KinematicState end = reference.blendedState();
  // Exact equality, because a finished correction must leave no residue in the state.
  EXPECT_EQ(blended.position, end.position);
  EXPECT_EQ(blended.velocity, end.velocity);
  EXPECT_EQ(blended.orientation, end.orientation);
}

// A jump at least as long as the deviation limit is taken at once.
TEST(ImuFrontEndIntegrator, TakesJumpsOfTheDeviationLimitOrMoreAtOnce) {
  // 0.2 equals the limit and tests the boundary itself; 0.3 lies beyond it.
  for (double jump : {0.2, 0.3}) {
    SCOPED_TRACE(jump);
    const Output newAnchor = anchorAt(
        2.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero());
    ImuFrontEnd::KinematicState previous;
    previous.time = 2.0;
    previous.position = Eigen::Vector3d(jump, 0, 0);
    ImuFrontEnd::Integrator integrator(kGravity);
    integrator.setFromOutput(newAnchor);
    integrator.startCorrection(previous, 1.0, 0.2);
    // Read before any propagation, when a blend would still report the old x of 0.2 or 0.3; zero
    // shows the new anchor is already in effect.
    EXPECT_EQ(integrator.blendedState().position, Eigen::Vector3d::Zero());
  }
}

}  // namespace
}  // namespace odometry
