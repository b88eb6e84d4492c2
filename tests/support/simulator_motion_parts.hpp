#pragma once

#include "support/random.hpp"
#include "support/simulator_motion.hpp"

#include <Eigen/Geometry>

#include <algorithm>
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

// Walk time s and its first two time derivatives at time t: 0 during the rest, then the pace ṡ
// rises from 0 to 1 along the quintic smoothstep.
inline void walkTime(double t, double& s, double& rate, double& rateDerivative) {
  const double sinceRest = t - kWalkRest;
  if (sinceRest <= 0.0) {
    s = rate = rateDerivative = 0.0;
  } else if (sinceRest < kWalkRamp) {
    const double u = sinceRest / kWalkRamp;
    const double u2 = u * u;
    const double u3 = u2 * u;
    s = kWalkRamp * u2 * u2 * (u2 - 3.0 * u + 2.5);
    rate = u3 * (10.0 - 15.0 * u + 6.0 * u2);
    rateDerivative = 30.0 * u2 * (1.0 - u) * (1.0 - u) / kWalkRamp;
  } else {
    s = 0.5 * kWalkRamp + (sinceRest - kWalkRamp);
    rate = 1.0;
    rateDerivative = 0.0;
  }
}

}  // namespace sim
