#include "odometry/divergence_check.hpp"

#include "support/default_parameters.hpp"
#include "support/random.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace odometry {
namespace {

constexpr double kImuPeriod = 1.0 / 200;
constexpr double kFramePeriod = 1.0 / 20;
constexpr double kGravity = 9.819;  // the parameters' default

// What the IMU of a moving device reads and what the filter does with it.
struct Scenario {
  // The true IMU-to-world rotation and world acceleration at a time.
  std::function<Eigen::Quaterniond(double)> attitude = [](double) {
    return Eigen::Quaterniond::Identity();
  };
  std::function<Eigen::Vector3d(double)> acceleration = [](double) {
    return Eigen::Vector3d::Zero();
  };
  // The filter's velocity follows the accelerometer's changes by this factor, and its visual
  // updates add this steady acceleration (m/s²).
  double scale = 1.0;
  // Over [scaleFrom, scaleUntil) seconds it follows them by `otherScale` instead.
  double otherScale = 1.0;
  double scaleFrom = 0.0;
  double scaleUntil = 0.0;
  Eigen::Vector3d steadyCorrection = Eigen::Vector3d::Zero();
  // And scatter by this much per frame, m/s on each axis, drawn with a fixed seed.
  double scatter = 0.0;
  // The filter's orientation error, a turn about the world's x axis (radians).
  double tiltError = 0.0;
  // The first update at or after 0.3 s moves the velocity by this much (m/s): a start's.
  Eigen::Vector3d startJump = Eigen::Vector3d::Zero();
  // The tracking status says TRACKING from this time on (seconds).
  double trackingFrom = INFINITY;
  double duration = 4.0;  // seconds
  // No stereo pair measures the scale.
  bool singleCamera = false;
};

// The first divergence the check finds in the scenario, frames at 20 Hz and IMU samples at 200 Hz.
std::optional<Divergence> firstDivergence(const Scenario& s) {
  const std::unique_ptr<DivergenceCheck> check = buildDivergenceCheck(
      support::defaultPart<odometry::OdometryPropagationParameters>(), s.singleCamera);
  support::Random random(7);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d propagatedSinceFrame = Eigen::Vector3d::Zero();
  const int imuPerFrame = static_cast<int>(std::round(kFramePeriod / kImuPeriod));
  bool jumped = false;
  for (int k = 1; k * kImuPeriod <= s.duration; ++k) {
    const double t = k * kImuPeriod;
    const Eigen::Quaterniond worldFromImu = s.attitude(t);
    // The turn over the sample, as the gyroscope reads it in the IMU frame.
    const Eigen::AngleAxisd step(s.attitude(t - kImuPeriod).conjugate() * worldFromImu);
    const Eigen::Vector3d gyro = step.axis() * step.angle() / kImuPeriod;
    const Eigen::Vector3d acceleration = s.acceleration(t);
    const Eigen::Vector3d acc =
        worldFromImu.conjugate() * (acceleration + Eigen::Vector3d(0, 0, kGravity));
    const Eigen::Vector3d propagated = acceleration * kImuPeriod;
    check->addImu(t, gyro, acc, propagated);
    velocity += propagated;
    propagatedSinceFrame += propagated;
    if (k % imuPerFrame != 0) continue;
    FrameMotion motion;
    motion.time = t;
    motion.velocityBefore = velocity;
    motion.tracking = t >= s.trackingFrom;
    const double scale = t >= s.scaleFrom && t < s.scaleUntil ? s.otherScale : s.scale;
    velocity += (scale - 1.0) * propagatedSinceFrame + s.steadyCorrection * kFramePeriod +
                random.normalVector(s.scatter);
    if (!jumped && t >= 0.3) {
      velocity += s.startJump;
      jumped = true;
    }
    propagatedSinceFrame.setZero();
    motion.velocityAfter = velocity;
    const Eigen::Quaterniond estimate =
        Eigen::Quaterniond(Eigen::AngleAxisd(s.tiltError, Eigen::Vector3d::UnitX())) * worldFromImu;
    motion.orientation = Eigen::Vector4d(estimate.w(), -estimate.x(), -estimate.y(), -estimate.z());
    std::optional<Divergence> divergence = check->checkFrame(motion);
    if (divergence) return divergence;
  }
  return std::nullopt;
}

// A sway along x, 1 m/s² at its peak, every 2 s.
Eigen::Vector3d sway(double t) {
  return Eigen::Vector3d(std::sin(M_PI * t), 0.0, 0.0);
}

TEST(DivergenceCheck, FlagsSpeedsAndJumpsNoDeviceMakes) {
  struct Case {
    const char* name;
    double speed;  // m/s, after the update
    double jump;   // m, by the update
    std::optional<Divergence::Kind> expected;
  };
  const Case cases[] = {
      {"a fast car", 60.0, 0.5, std::nullopt},
      {"faster than any device", 150.0, 0.0, Divergence::Kind::SPEED},
      {"a jump of 4 m in 1/30 s", 1.0, 4.0, Divergence::Kind::JUMP},
      {"a correction of 2 m in 1/30 s", 1.0, 2.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<DivergenceCheck> check = buildDivergenceCheck(
        support::defaultPart<odometry::OdometryPropagationParameters>(), false);
    FrameMotion motion;
    motion.time = 1.0;
    EXPECT_FALSE(check->checkFrame(motion).has_value()) << "the first frame has no interval";
    motion.time += 1.0 / 30;
    motion.velocityAfter = Eigen::Vector3d(0.0, c.speed, 0.0);
    motion.positionAfter = Eigen::Vector3d(c.jump, 0.0, 0.0);
    const std::optional<Divergence> divergence = check->checkFrame(motion);
    ASSERT_EQ(divergence.has_value(), c.expected.has_value());
    if (divergence) {
      EXPECT_EQ(divergence->kind, *c.expected);
    }
  }
}

// The accelerometer's mean, turned with the gyroscope, is up while the device has no net
// acceleration; a turning device catches a gyroscope turned the wrong way (or not at all), which
// smears the mean until it reads as acceleration. Without a stereo pair a mean force as still as
// gravity leaves less room: the camera would fit the leak as a growing scale.
TEST(DivergenceCheck, FlagsATiltTheAccelerometerContradictsAtNoNetAcceleration) {
  const auto turning = [](double t) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(0.8 * t, Eigen::Vector3d(1, 2, 0).normalized()));
  };
  struct Case {
    const char* name;
    double tiltErrorDegrees;
    bool turns;
    double acceleration;  // steady, along the world's x axis, m/s²
    bool singleCamera;
    bool flagged;
  };
  const Case cases[] = {
      {"at rest, 25 degrees off", 25.0, false, 0.0, false, true},
      {"at rest, 15 degrees off", 15.0, false, 0.0, false, false},
      {"turning, 25 degrees off", 25.0, true, 0.0, false, true},
      {"turning, on the true attitude", 0.0, true, 0.0, false, false},
      {"accelerating at 3 m/s², 25 degrees off", 25.0, false, 3.0, false, false},
      {"one camera at rest, 15 degrees off", 15.0, false, 0.0, true, true},
      {"one camera turning, 15 degrees off", 15.0, true, 0.0, true, true},
      {"one camera at rest, 8 degrees off", 8.0, false, 0.0, true, false},
      {"one camera accelerating at 1.2 m/s² on the true attitude", 0.0, false, 1.2, true, false},
      {"one camera accelerating at 2 m/s², 12 degrees off", 12.0, false, 2.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.singleCamera = c.singleCamera;
    if (c.turns) scenario.attitude = turning;
    scenario.acceleration = [&c](double) { return Eigen::Vector3d(c.acceleration, 0.0, 0.0); };
    scenario.tiltError = c.tiltErrorDegrees * M_PI / 180.0;
    scenario.duration = 2.0;
    const std::optional<Divergence> divergence = firstDivergence(scenario);
    ASSERT_EQ(divergence.has_value(), c.flagged);
    if (!divergence) continue;
    EXPECT_EQ(divergence->kind, Divergence::Kind::TILT);
    EXPECT_NEAR(divergence->value, c.tiltErrorDegrees, 1.0);
  }
}

// A filter whose velocity changes by a share of what the accelerometer measured has its scale
// wrong by that share; a steady correction (a bias the updates take out, here while the device
// speeds up) is no scale error, and without motion there is nothing to judge.
TEST(DivergenceCheck, FlagsVelocityChangesThatDoNotFollowTheAccelerometer) {
  struct Case {
    const char* name;
    double scale;
    double swayShare;   // of the 1 m/s² sway
    double speedingUp;  // a steady acceleration along x on top, m/s²
    Eigen::Vector3d steadyCorrection;
    double scatter;
    bool flagged;
  };
  const Eigen::Vector3d none = Eigen::Vector3d::Zero();
  const Case cases[] = {
      {"follows", 1.0, 1.0, 0.0, none, 0.0, false},
      {"a third", 0.3, 1.0, 0.0, none, 0.0, true},
      {"one and a half times", 1.5, 1.0, 0.0, none, 0.0, true},
      {"0.6 is off by 40 %", 0.6, 1.0, 0.0, none, 0.0, true},
      {"0.8 is within 30 %", 0.8, 1.0, 0.0, none, 0.0, false},
      {"1.3 is within 30 %", 1.3, 1.0, 0.0, none, 0.0, false},
      {"a steady correction", 1.0, 1.0, 1.0, Eigen::Vector3d(-0.8, 0.2, 0.1), 0.0, false},
      {"a third without motion", 0.3, 0.01, 0.0, none, 0.0, false},
      {"a third in some scatter", 0.3, 1.0, 0.0, none, 0.005, true},
      {"a third lost in the scatter", 0.3, 1.0, 0.0, none, 0.1, false},
      {"following, lost in the scatter", 1.0, 1.0, 0.0, none, 0.1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.acceleration = [&c](double t) -> Eigen::Vector3d {
      return c.swayShare * sway(t) + Eigen::Vector3d(c.speedingUp, 0.0, 0.0);
    };
    scenario.scale = c.scale;
    scenario.steadyCorrection = c.steadyCorrection;
    scenario.scatter = c.scatter;
    scenario.duration = 6.0;
    const std::optional<Divergence> divergence = firstDivergence(scenario);
    ASSERT_EQ(divergence.has_value(), c.flagged);
    if (!divergence) continue;
    EXPECT_EQ(divergence->kind, Divergence::Kind::VELOCITY_SCALE);
    EXPECT_NEAR(divergence->value, c.scale, 0.1);
  }
}

// A start in motion finds its velocity in its first half second (0.93 m/s along x before its first
// output) and then follows the accelerometer, which changed along x just then. While the window
// holds no more blocks than the short fit, the long fit is the short one, and that first block
// would set the slope alone: no scale is taken from it.
TEST(DivergenceCheck, TakesNoScaleFromAStartFindingItsVelocity) {
  Scenario scenario;
  scenario.acceleration = [](double t) -> Eigen::Vector3d {
    return Eigen::Vector3d(t < 0.55 ? 0.19 : -0.22, 0.5, -0.05);
  };
  scenario.startJump = Eigen::Vector3d(0.93, 0.0, 0.0);
  scenario.trackingFrom = 0.4;
  scenario.duration = 6.0;
  EXPECT_FALSE(firstDivergence(scenario).has_value());
}

// A scale gone wrong stays wrong, late in a run too; a sound filter's velocity may follow the
// accelerometer by another factor for a second or two, which the fit over the newest blocks alone
// takes for a divergence.
TEST(DivergenceCheck, TakesAScaleOffOnlyWhenTheLongerWindowAgrees) {
  struct Case {
    const char* name;
    double otherScale;
    double from;   // seconds
    double until;  // seconds
    bool flagged;
  };
  const Case cases[] = {
      {"a third for 1.5 s after 6 s on the scale", 0.3, 6.0, 7.5, false},
      {"one and a half times for 1.5 s after 6 s on the scale", 1.5, 6.0, 7.5, false},
      {"a third from 6 s on", 0.3, 6.0, 12.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.acceleration = [](double t) -> Eigen::Vector3d { return sway(t); };
    scenario.otherScale = c.otherScale;
    scenario.scaleFrom = c.from;
    scenario.scaleUntil = c.until;
    scenario.duration = 12.0;
    const std::optional<Divergence> divergence = firstDivergence(scenario);
    ASSERT_EQ(divergence.has_value(), c.flagged);
    if (!divergence) continue;
    EXPECT_EQ(divergence->kind, Divergence::Kind::VELOCITY_SCALE);
    EXPECT_LT(divergence->value, 0.7);
  }
}

// A monocular start whose scale came out too large: its first update moves the velocity by 3 m/s
// (the start's convergence, which swamps the long fit), and from then on it follows the
// accelerometer by 2.2 while its updates push its speed on. A start that converges with a sound
// scale corrects as much; without the push, or before the filter tracks, only the long fit could
// agree, and it holds the start.
TEST(DivergenceCheck, TakesAStartsScaleOffWhenItsUpdatesPushTheSpeedOn) {
  struct Case {
    const char* name;
    double scale;
    double push;  // the updates' steady acceleration along x, m/s²
    double trackingFrom;
    bool flagged;
  };
  const Case cases[] = {
      {"pushed on while tracking", 2.2, 0.6, 0.5, true},
      {"not pushed", 2.2, 0.0, 0.5, false},
      {"pushed on before it tracks", 2.2, 0.6, INFINITY, false},
      {"converging on a sound scale", 1.0, 0.6, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.acceleration = [](double t) -> Eigen::Vector3d { return sway(t); };
    scenario.scale = c.scale;
    scenario.startJump = Eigen::Vector3d(3.0, 0.0, 0.0);
    scenario.steadyCorrection = Eigen::Vector3d(c.push, 0.0, 0.0);
    scenario.trackingFrom = c.trackingFrom;
    scenario.duration = 6.0;
    const std::optional<Divergence> divergence = firstDivergence(scenario);
    ASSERT_EQ(divergence.has_value(), c.flagged);
    if (!divergence) continue;
    EXPECT_EQ(divergence->kind, Divergence::Kind::VELOCITY_SCALE);
    EXPECT_NEAR(divergence->value, c.scale, 0.1);
  }
}

// A monocular start whose scale came out at 0.4: its convergence (a 3 m/s jump) holds the long fit
// for the first 6 s. A scale that then comes back on its own (to 0.8) leaves the newest blocks
// nearer 1 than the whole window, and the filter is left to finish; a restart would start again
// without a speed. One that stays off is still taken once the jump has left the window.
TEST(DivergenceCheck, LeavesAScaleThatComesBackOnItsOwn) {
  struct Case {
    const char* name;
    double until;  // the scale is 0.4 until then, 0.8 after (seconds)
    bool flagged;
  };
  const Case cases[] = {
      {"coming back after 6 s", 6.0, false},
      {"staying off", 12.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    scenario.acceleration = [](double t) -> Eigen::Vector3d { return sway(t); };
    scenario.scale = 0.8;
    scenario.otherScale = 0.4;
    scenario.scaleUntil = c.until;
    scenario.startJump = Eigen::Vector3d(3.0, 0.0, 0.0);
    scenario.trackingFrom = 0.5;
    scenario.duration = 12.0;
    const std::optional<Divergence> divergence = firstDivergence(scenario);
    ASSERT_EQ(divergence.has_value(), c.flagged);
    if (!divergence) continue;
    EXPECT_EQ(divergence->kind, Divergence::Kind::VELOCITY_SCALE);
    EXPECT_NEAR(divergence->value, 0.4, 0.1);
  }
}

// A rest's zero-velocity updates leave the velocity known far better than a visual update knows
// it, so the corrections of the motion after it rise tenfold against the level they kept before
// (a drone that landed and takes off again, its speed on the truth). Their level is taken anew
// once the motion has corrected for the reference window; a rise after that is still flagged.
TEST(DivergenceCheck, JudgesTheCorrectionsAfterARestAgainstTheMotionsOwnLevel) {
  struct Case {
    const char* name;
    double restUntil;  // frames held at rest from 3 s to this time (seconds)
    double riseFrom;   // the corrections thirty times their level from this time (seconds)
    bool flagged;
  };
  const Case cases[] = {
      {"no rest", 3.0, 5.0, true},
      {"rising as the motion after a rest starts", 4.0, 4.5, false},
      {"rising once the motion after a rest set its level", 4.0, 8.5, true},
  };
  constexpr double kTaken = 1e-4;  // m²/s², what each update takes from each axis's variance
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<DivergenceCheck> check = buildDivergenceCheck(
        support::defaultPart<odometry::OdometryPropagationParameters>(), false);
    support::Random random(5);
    std::optional<Divergence> divergence;
    for (int k = 1; k * kFramePeriod <= 10.0 && !divergence; ++k) {
      FrameMotion motion;
      motion.time = k * kFramePeriod;
      motion.tracking = true;
      motion.heldAtRest = motion.time >= 3.0 && motion.time < c.restUntil;
      motion.velocityCovarianceBefore = 0.01 * Eigen::Matrix3d::Identity();
      motion.velocityCovarianceAfter =
          motion.velocityCovarianceBefore - kTaken * Eigen::Matrix3d::Identity();
      // A filter whose visual noise is ten times too small corrects by ten times the scatter.
      const double level = motion.time >= c.riseFrom ? 3000.0 : 100.0;
      motion.velocityAfter = random.normalVector(std::sqrt(level * kTaken));
      divergence = check->checkFrame(motion);
      if (divergence) {
        EXPECT_EQ(divergence->kind, Divergence::Kind::CORRECTIONS);
        EXPECT_LE(motion.time, c.riseFrom + 0.5);
      }
    }
    EXPECT_EQ(divergence.has_value(), c.flagged);
  }
}

}  // namespace
}  // namespace odometry
