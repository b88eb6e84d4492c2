#pragma once

#include "support/random.hpp"
#include "support/simulator_motion.hpp"
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

// What the simulator's motions are built from: sums of waves over a walk time, the walker's start
// from rest, and the recording's start offset.

namespace sim {

constexpr double kTwoPi = 6.283185307179586;

// amplitude · sin(frequency · s + phase); frequency in rad per second of walk time.
struct Wave {
  double amplitude;
  double frequency;
  double phase;
};

// A wave of a phase drawn from `random`.
inline Wave randomWave(support::Random& random, double amplitude, double frequency) {
  return Wave{amplitude, frequency, random.uniform(0.0, kTwoPi)};
}

// offset + rate · s + Σ waves, with its first two derivatives.
struct WaveSum {
  double offset = 0.0;
  double rate = 0.0;
  std::vector<Wave> waves;

  void evaluate(double s, double& value, double& first, double& second) const {
    value = offset + rate * s;
    first = rate;
    second = 0.0;
    for (const Wave& wave : waves) {
      const double angle = wave.frequency * s + wave.phase;
      const double sine = std::sin(angle);
      value += wave.amplitude * sine;
      first += wave.amplitude * wave.frequency * std::cos(angle);
      second -= wave.amplitude * wave.frequency * wave.frequency * sine;
    }
  }

  double valueAt(double s) const {
    double value = 0.0;
    double first = 0.0;
    double second = 0.0;
    evaluate(s, value, first, second);
    return value;
  }
};

// Position, velocity and acceleration of a lap of the ellipse with semi-axes `radiusX` and
// `radiusY` at the angle `lap`(s), plus `sway`(s) less `swayOrigin`, at walk time s with the time
// derivatives `rate` = ṡ and `rateDerivative` = s̈.
void lapState(const WaveSum& lap,
              double radiusX,
              double radiusY,
              const std::array<WaveSum, 3>& sway,
              const std::array<double, 3>& swayOrigin,
              double s,
              double rate,
              double rateDerivative,
              TrajectoryState& state);

// Orientation of yaw · pitch · roll turns (about z, y, x) and the angular velocity of their rates
// in the IMU's frame.
inline void setAttitude(double yaw,
                        double yawRate,
                        double pitch,
                        double pitchRate,
                        double roll,
                        double rollRate,
                        TrajectoryState& state) {
  const Eigen::AngleAxisd yawTurn(yaw, Eigen::Vector3d::UnitZ());
  const Eigen::AngleAxisd pitchTurn(pitch, Eigen::Vector3d::UnitY());
  const Eigen::AngleAxisd rollTurn(roll, Eigen::Vector3d::UnitX());
  const Eigen::Quaterniond worldFromImu = yawTurn * pitchTurn * rollTurn;
  state.orientation =
      Eigen::Vector4d(worldFromImu.w(), worldFromImu.x(), worldFromImu.y(), worldFromImu.z());
  const Eigen::Matrix3d rollInverse = rollTurn.toRotationMatrix().transpose();
  const Eigen::Matrix3d pitchInverse = pitchTurn.toRotationMatrix().transpose();
  state.angularVelocity = rollInverse * (pitchInverse * Eigen::Vector3d(0.0, 0.0, yawRate) +
                                         Eigen::Vector3d(0.0, pitchRate, 0.0)) +
                          Eigen::Vector3d(rollRate, 0.0, 0.0);
}

// Time of a recording shifted by the settings' start offset.
class ShiftedMotion : public Motion {
 public:
  explicit ShiftedMotion(double startOffset) : startOffset_(startOffset) {}

  TrajectoryState stateAt(double time) const final {
    TrajectoryState state = motionStateAt(time + startOffset_);
    state.time = time;
    return state;
  }

  double motionStart() const final { return std::max(0.0, restDuration() - startOffset_); }

 protected:
  virtual TrajectoryState motionStateAt(double motionTime) const = 0;
  virtual double restDuration() const = 0;

 private:
  const double startOffset_;
};

// A walker rests this long, then speeds up over the ramp, seconds.
constexpr double kWalkRest = 2.0;
constexpr double kWalkRamp = 2.0;

// Walk time s and its first two time derivatives `sinceStart` seconds after the start: 0 before,
// then the pace ṡ rises from 0 to 1 along the quintic smoothstep over `ramp` seconds.
inline void quinticRampTime(
    double sinceStart, double ramp, double& s, double& rate, double& rateDerivative) {
  if (sinceStart <= 0.0) {
    s = rate = rateDerivative = 0.0;
  } else if (sinceStart < ramp) {
    const double u = sinceStart / ramp;
    const double u2 = u * u;
    const double u3 = u2 * u;
    s = ramp * u2 * u2 * (u2 - 3.0 * u + 2.5);
    rate = u3 * (10.0 - 15.0 * u + 6.0 * u2);
    rateDerivative = 30.0 * u2 * (1.0 - u) * (1.0 - u) / ramp;
  } else {
    s = 0.5 * ramp + (sinceStart - ramp);
    rate = 1.0;
    rateDerivative = 0.0;
  }
}

// The walk's time at time t: 0 during the rest, then the quintic ramp.
inline void walkTime(double t, double& s, double& rate, double& rateDerivative) {
  quinticRampTime(t - kWalkRest, kWalkRamp, s, rate, rateDerivative);
}

// The septic smoothstep E(u) = 35u⁴ − 84u⁵ + 70u⁶ − 20u⁷ and its first two derivatives in u,
// with E = 0 before and 1 after [0, 1]: its zero first three derivatives at both ends keep a
// motion's jerk continuous.
inline void septicStep(double u, double& value, double& first, double& second) {
  if (u <= 0.0 || u >= 1.0) {
    value = u <= 0.0 ? 0.0 : 1.0;
    first = second = 0.0;
    return;
  }
  const double v = 1.0 - u;
  const double u2 = u * u;
  value = u2 * u2 * (35.0 - 84.0 * u + 70.0 * u2 - 20.0 * u2 * u);
  first = 140.0 * u2 * u * v * v * v;
  second = 420.0 * u2 * v * v * (1.0 - 2.0 * u);
}

// As quinticRampTime with the pace rising along E: the walk time is its integral,
// ∫E = 7u⁵ − 14u⁶ + 10u⁷ − 2.5u⁸ over the ramp.
inline void septicRampTime(
    double sinceStart, double ramp, double& s, double& rate, double& rateDerivative) {
  if (sinceStart <= 0.0) {
    s = rate = rateDerivative = 0.0;
  } else if (sinceStart < ramp) {
    const double u = sinceStart / ramp;
    const double u2 = u * u;
    const double u5 = u2 * u2 * u;
    double unused = 0.0;
    septicStep(u, rate, rateDerivative, unused);
    rateDerivative /= ramp;
    s = ramp * u5 * (7.0 - 14.0 * u + 10.0 * u2 - 2.5 * u2 * u);
  } else {
    s = 0.5 * ramp + (sinceStart - ramp);
    rate = 1.0;
    rateDerivative = 0.0;
  }
}

// A multirotor's attitude: it tilts its thrust axis (IMU z) along a − gravity for the world
// acceleration `acceleration` and keeps its heading `yaw` about world z.
inline Eigen::Matrix3d multirotorAttitude(const Eigen::Vector3d& acceleration, double yaw) {
  const Eigen::Vector3d thrust = (acceleration + Eigen::Vector3d(0.0, 0.0, kGravity)).normalized();
  const Eigen::Vector3d heading(std::cos(yaw), std::sin(yaw), 0.0);
  const Eigen::Vector3d left = thrust.cross(heading).normalized();
  Eigen::Matrix3d worldFromImu;
  worldFromImu.col(0) = left.cross(thrust);
  worldFromImu.col(1) = left;
  worldFromImu.col(2) = thrust;
  return worldFromImu;
}

// A multirotor's state at time t from `translation(t, state, yaw)`, which sets the state's
// position, velocity and acceleration and the heading: the attitude follows the thrust
// (multirotorAttitude) and the body rate is its central difference (centralBodyRate).
template <typename Translation>
TrajectoryState multirotorState(const Translation& translation, double t);

// The body rate of a smooth attitude `attitudeAt(t)` (world from IMU) by the central difference
// ω = log(R(t−h)ᵀ·R(t+h))/2h, whose error (h²/6 times the rate's second derivative) is below
// 1e-8 rad/s at the motions' rates.
template <typename Attitude>
Eigen::Vector3d centralBodyRate(const Attitude& attitudeAt, double t) {
  constexpr double kRateStep = 1e-4;  // seconds
  const Eigen::Matrix3d turn = attitudeAt(t - kRateStep).transpose() * attitudeAt(t + kRateStep);
  const Eigen::AngleAxisd angleAxis(turn);
  return angleAxis.axis() * (angleAxis.angle() / (2.0 * kRateStep));
}

template <typename Translation>
TrajectoryState multirotorState(const Translation& translation, double t) {
  const auto attitudeAt = [&translation](double time) {
    TrajectoryState state;
    double yaw = 0.0;
    translation(time, state, yaw);
    return multirotorAttitude(state.acceleration, yaw);
  };
  TrajectoryState state;
  state.time = t;
  double yaw = 0.0;
  translation(t, state, yaw);
  const Eigen::Quaterniond q(multirotorAttitude(state.acceleration, yaw));
  state.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  state.angularVelocity = centralBodyRate(attitudeAt, t);
  return state;
}

}  // namespace sim
