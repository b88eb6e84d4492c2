#include "support/simulator_motion.hpp"
#include "support/simulator_motion_parts.hpp"
#include <Eigen/Geometry>

#include <array>
#include <cmath>

// The real-world variants' motions: a multirotor's slow lift-off and a handheld walk, both lapping
// the ellipse g(θ) = (a cos θ, b sin θ) plus a sway in a wide hall, facing along it. The heading
// of its tangent, ψ = atan2(b cos θ, −a sin θ), turns at dψ/dθ = ab/(a² sin²θ + b² cos²θ), between
// b/a and a/b times the lap's pace.
//
// The lift-off climbs at a rate that rises along the septic smoothstep and falls again once the
// climb is done: with R(τ) the integral of a septic ramp of length T from 0 to 1, the height gain
// is c·(R(τ) − R(τ − h/c)) for a climb of h at the rate c. The walker's pace rises along the
// quintic smoothstep as the other walks' does.
//
// Tremor: a hand, or an airframe with its rotors turning, is never quite still. Each axis carries
// three shakes of 5 to 12 Hz whose accelerations add up to an RMS drawn from 0.08 to 0.2 m/s²
// (above a rest detector's limit of 0.05 m/s²) and move the device by a tenth of a millimetre, at
// a few millimetres per second. It moves the position only: the attitude, and for the multirotor
// the tilt that follows its acceleration, stay smooth.

namespace sim {
namespace {

using support::Random;

constexpr double kLapRadiusX = 3.0;
constexpr double kLapRadiusY = 2.5;
constexpr int kTremorWaves = 3;
// Lift-off: on the landing gear, then a climb whose rate ramps in over this long, and laps that
// begin once the climb is under way and ramp in over the last.
constexpr double kGroundHeight = 0.1;
constexpr double kClimbRamp = 1.0;  // seconds
constexpr double kLapDelay = 1.5;
constexpr double kLapRamp = 3.0;
// The walker's pace ramps in over this long; it holds the device at chest height.
constexpr double kWalkerRamp = 2.0;
constexpr double kChestHeight = 1.4;

// What the two motions share: the hall, the rest, the lap and where the device faces, and the
// tremor, with everything drawn from `random`: the lap's pace keeps the speed within about 0.75 to
// 1.26 m/s (plus a sway of up to 0.2 m/s) and the yaw rate within 0.2 to 0.56 rad/s.
class WideHallLaps : public ShiftedMotion {
 public:
  WideHallLaps(Random& random, double startOffset) : ShiftedMotion(startOffset) {
    const auto wave = [&random](double amplitude, double frequency) {
      return randomWave(random, amplitude, frequency);
    };
    // Walls 5 to 10 m beside the laps' ends and 3.5 to 6.5 m beside their sides.
    const Eigen::Vector3d halfSize(
        random.uniform(8.0, 13.0), random.uniform(6.0, 9.0), random.uniform(4.0, 7.0));
    hall_ = Eigen::AlignedBox3d(Eigen::Vector3d(-halfSize.x(), -halfSize.y(), 0.0),
                                Eigen::Vector3d(halfSize.x(), halfSize.y(), halfSize.z()));
    rest_ = random.uniform(0.2, 0.5);
    lap_.offset = random.uniform(0.0, kTwoPi);
    lap_.rate = random.uniform(0.3, 0.42);
    sway_[0].waves = {wave(0.15, 0.9)};
    sway_[1].waves = {wave(0.12, 1.2)};
    look_.waves = {wave(0.1, 0.3), wave(0.03, 0.8)};
    const double tremor = random.uniform(0.08, 0.2);
    for (WaveSum& axis : tremor_) {
      for (int k = 0; k < kTremorWaves; ++k) {
        const double frequency = kTwoPi * random.uniform(5.0, 12.0);
        const double acceleration = tremor * std::sqrt(2.0 / double(kTremorWaves));
        axis.waves.push_back(randomWave(random, acceleration / (frequency * frequency), frequency));
      }
    }
  }

  Eigen::AlignedBox3d room() const final { return hall_; }

 protected:
  double restDuration() const final { return rest_; }

  // The yaw at walk time s, and its rate in walk time.
  void heading(double s, double& yaw, double& yawRate) const {
    double theta = 0.0;
    double thetaRate = 0.0;
    double unused = 0.0;
    lap_.evaluate(s, theta, thetaRate, unused);
    double look = 0.0;
    double lookRate = 0.0;
    look_.evaluate(s, look, lookRate, unused);
    const double sine = std::sin(theta);
    const double cosine = std::cos(theta);
    const double a = kLapRadiusX;
    const double b = kLapRadiusY;
    yaw = std::atan2(b * cosine, -a * sine) + look;
    yawRate = a * b / (a * a * sine * sine + b * b * cosine * cosine) * thetaRate + lookRate;
  }

  // The lap's position at walk time s with the time derivatives ṡ = `rate` and s̈, its sway
  // starting from where it is at s = 0.
  void lap(double s, double rate, double rateDerivative, TrajectoryState& state) const {
    std::array<double, 3> swayOrigin{};
    for (int axis = 0; axis < 3; ++axis) swayOrigin[axis] = sway_[axis].valueAt(0.0);
    lapState(lap_, kLapRadiusX, kLapRadiusY, sway_, swayOrigin, s, rate, rateDerivative, state);
  }

  void addTremor(double t, TrajectoryState& state) const {
    for (int axis = 0; axis < 3; ++axis) {
      double value = 0.0;
      double first = 0.0;
      double second = 0.0;
      tremor_[axis].evaluate(t, value, first, second);
      state.position(axis) += value;
      state.velocity(axis) += first;
      state.acceleration(axis) += second;
    }
  }

  std::array<WaveSum, 3> sway_;  // metres, in walk time

 private:
  Eigen::AlignedBox3d hall_;
  double rest_ = 0.0;
  WaveSum lap_;                    // angle θ along the ellipse, radians
  WaveSum look_;                   // yaw less the heading, radians
  std::array<WaveSum, 3> tremor_;  // metres, in time
};

// A multirotor resting on its landing gear lifts off, climbing 1 to 1.5 m at 0.2 to 0.4 m/s, and
// laps at 1.1 to 1.6 m.
class LiftOff final : public WideHallLaps {
 public:
  LiftOff(Random& random, double startOffset) : WideHallLaps(random, startOffset) {
    sway_[2].waves = {randomWave(random, 0.1, 0.5)};
    climbRate_ = random.uniform(0.2, 0.4);
    climb_ = random.uniform(1.0, 1.5);
  }

 protected:
  TrajectoryState motionStateAt(double t) const override {
    TrajectoryState state = multirotorState(
        [this](double time, TrajectoryState& state, double& yaw) { translation(time, state, yaw); },
        t);
    addTremor(t, state);
    return state;
  }

 private:
  void translation(double t, TrajectoryState& state, double& yaw) const {
    const double sinceLift = t - restDuration();
    double s = 0.0;
    double rate = 0.0;
    double rateDerivative = 0.0;
    septicRampTime(sinceLift - kLapDelay, kLapRamp, s, rate, rateDerivative);
    lap(s, rate, rateDerivative, state);
    double unused = 0.0;
    heading(s, yaw, unused);
    double rise = 0.0;
    double riseRate = 0.0;
    double riseAcceleration = 0.0;
    double fall = 0.0;
    double fallRate = 0.0;
    double fallAcceleration = 0.0;
    septicRampTime(sinceLift, kClimbRamp, rise, riseRate, riseAcceleration);
    septicRampTime(sinceLift - climb_ / climbRate_, kClimbRamp, fall, fallRate, fallAcceleration);
    state.position.z() += kGroundHeight + climbRate_ * (rise - fall);
    state.velocity.z() += climbRate_ * (riseRate - fallRate);
    state.acceleration.z() += climbRate_ * (riseAcceleration - fallAcceleration);
  }

  double climbRate_ = 0.0;  // m/s
  double climb_ = 0.0;      // metres
};

// A walker holds the device at chest height, rests for a moment and walks off, the device
// pitching and rolling by a few degrees.
class HandheldWalk final : public WideHallLaps {
 public:
  HandheldWalk(Random& random, double startOffset) : WideHallLaps(random, startOffset) {
    const auto wave = [&random](double amplitude, double frequency) {
      return randomWave(random, amplitude, frequency);
    };
    sway_[2].waves = {wave(0.05, 0.6), wave(0.006, 9.0)};
    pitch_.waves = {wave(0.06, 0.7), wave(0.03, 1.9)};
    roll_.waves = {wave(0.05, 0.6), wave(0.03, 2.3)};
  }

 protected:
  TrajectoryState motionStateAt(double t) const override {
    double s = 0.0;
    double rate = 0.0;
    double rateDerivative = 0.0;
    quinticRampTime(t - restDuration(), kWalkerRamp, s, rate, rateDerivative);
    TrajectoryState state;
    state.time = t;
    lap(s, rate, rateDerivative, state);
    state.position.z() += kChestHeight;
    double yaw = 0.0;
    double yawRate = 0.0;
    double pitch = 0.0;
    double pitchRate = 0.0;
    double roll = 0.0;
    double rollRate = 0.0;
    double unused = 0.0;
    heading(s, yaw, yawRate);
    pitch_.evaluate(s, pitch, pitchRate, unused);
    roll_.evaluate(s, roll, rollRate, unused);
    setAttitude(yaw, yawRate * rate, pitch, pitchRate * rate, roll, rollRate * rate, state);
    addTremor(t, state);
    return state;
  }

 private:
  WaveSum pitch_;
  WaveSum roll_;
};

}  // namespace

std::unique_ptr<Motion> buildLiftOff(Random& random, double startOffset) {
  return std::make_unique<LiftOff>(random, startOffset);
}

std::unique_ptr<Motion> buildHandheldWalk(Random& random, double startOffset) {
  return std::make_unique<HandheldWalk>(random, startOffset);
}

}  // namespace sim
