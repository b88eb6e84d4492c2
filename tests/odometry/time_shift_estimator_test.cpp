#include "odometry/time_shift_estimator.hpp"

#include "support/random.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace odometry {
namespace {

constexpr double kPriorDeviation = 0.03;  // s
constexpr double kGyroPeriod = 1.0 / 200;
constexpr double kDuration = 12.0;  // s
constexpr double kTwoPi = 6.283185307179586;

enum class Motion {
  SWAYS,   // on three axes at a walk's pace
  TURNS,   // a constant turn
  DRIFTS,  // a multirotor's: a steady yaw, its tilt rates changing by a hundredth of a rad/s
};

// The rotation rate (rad/s, IMU axes) of a motion.
Eigen::Vector3d trueRate(double t, Motion motion) {
  switch (motion) {
    case Motion::SWAYS:
      return Eigen::Vector3d(0.5 * std::sin(kTwoPi * 0.7 * t),
                             0.3 * std::sin(kTwoPi * 1.1 * t + 1.0),
                             0.4 * std::sin(kTwoPi * 0.4 * t + 2.0));
    case Motion::TURNS:
      return Eigen::Vector3d(0.0, 0.0, 0.4);
    case Motion::DRIFTS:
      return Eigen::Vector3d(0.015 * std::sin(1.2 * t),
                             0.015 * std::sin(1.0 * t + 1.0),
                             0.34 + 0.04 * std::sin(0.35 * t + 2.0) + 0.024 * std::sin(0.8 * t));
  }
  return Eigen::Vector3d::Zero();
}

// The rotation over IMU times [a, b] by fine integration of the true rate.
Eigen::Vector3d trueRotation(double a, double b, Motion motion) {
  constexpr int kSteps = 50;
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  const double h = (b - a) / kSteps;
  for (int k = 0; k < kSteps; ++k) {
    const Eigen::Vector3d step = h * trueRate(a + (k + 0.5) * h, motion);
    if (step.norm() > 0.0) {
      rotation = rotation * Eigen::AngleAxisd(step.norm(), step.normalized()).toRotationMatrix();
    }
  }
  const Eigen::AngleAxisd turn(rotation);
  return turn.angle() * turn.axis();
}

struct Case {
  const char* name;
  double shift;  // s, IMU time = frame time - shift
  Motion motion;
  double rotationNoise;  // rad per axis and frame interval
  double outlierShare;   // of the intervals, each off by 0.05 rad
  double framePeriod;    // s
  bool expectEstimate;
  // On the second and third axes: the error of rotations taken as if the shift were this much
  // larger (s), as a translation that follows the motion fakes rotation, and noise (rad) on top.
  double fakedShift = 0.0;
  double fakedNoise = 0.0;
  double duration = kDuration;  // s
  std::uint64_t seed = 7;
};

// Frames at `framePeriod` (every eighth a gap of three periods), gyroscope readings with a bias
// and noise, the camera's rotation from the true motion at the frame's IMU time.
std::optional<TimeShiftEstimator::Estimate> run(const Case& c) {
  const std::unique_ptr<TimeShiftEstimator> estimator = buildTimeShiftEstimator(kPriorDeviation);
  support::Random random(c.seed);
  const Eigen::Vector3d bias(0.02, -0.01, 0.015);
  double gyroTime = 0.0;
  double previousFrame = 0.2;
  int frame = 0;
  for (double frameTime = previousFrame + c.framePeriod; frameTime < c.duration;
       frameTime += (++frame % 8 == 0 ? 3.0 : 1.0) * c.framePeriod) {
    // The readings arrive with the frame's IMU time.
    for (; gyroTime <= frameTime - c.shift; gyroTime += kGyroPeriod) {
      estimator->addGyro(gyroTime,
                         trueRate(gyroTime, c.motion) + bias + random.normalVector(0.003));
    }
    Eigen::Vector3d rotation =
        trueRotation(previousFrame - c.shift, frameTime - c.shift, c.motion) +
        random.normalVector(c.rotationNoise);
    if (c.fakedShift != 0.0 || c.fakedNoise != 0.0) {
      const double faked = c.shift + c.fakedShift;
      const Eigen::Vector3d fake =
          trueRotation(previousFrame - faked, frameTime - faked, c.motion) -
          trueRotation(previousFrame - c.shift, frameTime - c.shift, c.motion);
      rotation.tail<2>() += fake.tail<2>() + random.normalVector(c.fakedNoise).tail<2>();
    }
    if (random.uniform() < c.outlierShare) rotation += Eigen::Vector3d(0.05, -0.05, 0.05);
    estimator->addRotation(previousFrame, frameTime, rotation);
    previousFrame = frameTime;
  }
  return estimator->estimate();
}

TEST(TimeShiftEstimator, LearnsTheDelayOnlyFromChangingRotation) {
  const Case cases[] = {
      {"no delay", 0.0, Motion::SWAYS, 1e-4, 0.0, 1.0 / 30, true},
      {"frames late", 0.048, Motion::SWAYS, 1e-4, 0.0, 1.0 / 30, true},
      {"frames early", -0.035, Motion::SWAYS, 1e-4, 0.0, 1.0 / 30, true},
      {"near the bound", 0.075, Motion::SWAYS, 1e-4, 0.0, 1.0 / 20, true},
      {"noisy rotations", 0.026, Motion::SWAYS, 2e-3, 0.0, 1.0 / 20, true},
      {"outlier frames", 0.016, Motion::SWAYS, 1e-4, 0.1, 1.0 / 30, true},
      {"constant turn", 0.03, Motion::TURNS, 1e-4, 0.0, 1.0 / 30, false},
      {"rotation drowned in noise", 0.03, Motion::SWAYS, 0.3, 0.0, 1.0 / 30, false},
      // Two axes' errors follow the motion, as if the shift were 20 ms larger: weighed by their
      // scatter, the clean axis tells the shift.
      {"two axes faked by translation", 0.03, Motion::SWAYS, 1e-4, 0.0, 1.0 / 20, true, 0.02, 2e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TimeShiftEstimator::Estimate> estimate = run(c);
    ASSERT_EQ(estimate.has_value(), c.expectEstimate);
    if (!estimate) continue;
    const double deviation = std::sqrt(estimate->variance);
    EXPECT_NEAR(estimate->shift, c.shift, 0.002);
    // An honest variance: the error within four deviations, and the deviation not inflated
    // beyond use.
    EXPECT_LE(std::abs(estimate->shift - c.shift), 4.0 * deviation + 1e-4);
    EXPECT_LT(deviation, 0.002);
  }
}

// A multirotor barely changes its rotation rate: the shift is weakly told, and the gyroscope's
// noise gives the cost false minima. Whatever the window tells, its deviation must cover the
// error.
TEST(TimeShiftEstimator, WeakExcitationClaimsNoMoreThanItTells) {
  for (const std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(seed);
    Case c{"drifting", 0.035, Motion::DRIFTS, 6e-5, 0.0, 1.0 / 20, true, 0.0, 3e-4, 25.0, seed};
    const std::optional<TimeShiftEstimator::Estimate> estimate = run(c);
    if (!estimate) continue;
    const double deviation = std::sqrt(estimate->variance);
    std::printf("seed %llu: %.1f ms, deviation %.1f ms\n",
                static_cast<unsigned long long>(seed),
                1e3 * estimate->shift,
                1e3 * deviation);
    EXPECT_LE(std::abs(estimate->shift - c.shift), 3.0 * deviation);
  }
}

// Points 2-10 m ahead; the camera turns and moves 5 cm between the frames, as a drone at 1 m/s
// at 20 Hz, sideways or forward: the parallax of the near points must not read as rotation.
TEST(TimeShiftEstimator, RotationBetweenFramesIgnoresTheParallaxOfAMovingCamera) {
  const Eigen::Vector3d rotation(0.02, -0.05, 0.01);
  const Eigen::Matrix3d previousFromCurrent =
      Eigen::AngleAxisd(rotation.norm(), rotation.normalized()).toRotationMatrix();
  struct Motion {
    const char* name;
    Eigen::Vector3d position;  // the current camera's centre in the previous camera's axes, m
  };
  for (const Motion& motion : {Motion{"still", Eigen::Vector3d::Zero()},
                               Motion{"sideways", Eigen::Vector3d(0.05, 0.0, 0.0)},
                               Motion{"forward", Eigen::Vector3d(0.0, 0.01, 0.05)}}) {
    SCOPED_TRACE(motion.name);
    support::Random random(5);
    TrackRays previous;
    TrackRays current;
    for (int id = 0; id < 60; ++id) {
      const Eigen::Vector3d point =
          random.uniform(2.0, 10.0) *
          Eigen::Vector3d(random.uniform(-0.7, 0.7), random.uniform(-0.5, 0.5), 1.0);
      previous[id] = (point + random.normalVector(1e-4 * point.norm())).normalized();
      current[id] = (previousFromCurrent.transpose() * (point - motion.position)).normalized();
    }
    previous[100] = Eigen::Vector3d::UnitZ();  // seen only before
    const std::optional<Eigen::Vector3d> fitted = rotationBetweenFrames(previous, current);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_LT((*fitted - rotation).norm(), 3e-4);

    TrackRays few;
    for (int id = 0; id < 7; ++id) few[id] = current[id];
    EXPECT_FALSE(rotationBetweenFrames(previous, few).has_value());
  }
}

}  // namespace
}  // namespace odometry
