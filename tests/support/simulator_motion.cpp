#include "support/simulator_motion.hpp"

#include "support/simulator_motion_parts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

// The walk. Position (laps of an ellipse plus sinusoids) and attitude (sums of sinusoids) are
// functions of a walk time s(t):
//   p(t) = g(s(t)),  v = g'(s)·ṡ,  a = g''(s)·ṡ² + g'(s)·s̈,
// and s(t) is 0 during the rest, then its rate ṡ rises from 0 to 1 along the quintic smoothstep
// e(u) = 6u⁵ − 15u⁴ + 10u³ (u the fraction of the ramp), whose zero first and second derivatives
// at both ends keep the acceleration continuous. Its integral gives s = T·(u⁶ − 3u⁵ + 2.5u⁴)
// during the ramp of length T, so the device starts from rest on the path itself and the room
// bounds of g hold at every time.
//
// Attitude: worldFromImu = Rz(yaw)·Ry(pitch)·Rx(roll). Differentiating, Ṙ = R·[ω]× with the body
// rate
//   ω = Rxᵀ·Ryᵀ·(0, 0, yaw') + Rxᵀ·(0, pitch', 0) + (roll', 0, 0),
// which is what the gyroscope measures.
//
// The flight. A multirotor rests on the floor, lifts to its cruise height along the septic
// smoothstep E(u) = 35u⁴ − 84u⁵ + 70u⁶ − 20u⁷, hovers, and then laps an ellipse in the same
// walk-time form, its pace ramping up along E, whose zero first three derivatives keep the jerk,
// and so the attitude's rate, continuous. A multirotor tilts its thrust axis (IMU z) along
// a − gravity and keeps its heading ψ(s) about world z:
//   z_b = (a + g·e_z)/|a + g·e_z|,  y_b = z_b × (cos ψ, sin ψ, 0) normalised,  x_b = y_b × z_b.
// Its body rate is taken from that attitude by a central difference, ω = log(R(t−h)ᵀ·R(t+h))/2h,
// whose error (h²/6 times the rate's second derivative) is below 1e-8 rad/s.

namespace sim {

void lapState(const WaveSum& lap,
              double radiusX,
              double radiusY,
              const std::array<WaveSum, 3>& sway,
              const std::array<double, 3>& swayOrigin,
              double s,
              double rate,
              double rateDerivative,
              TrajectoryState& state) {
  // g(s) = (a cos θ, b sin θ, 0) + sway, θ = θ(s).
  double theta = 0.0;
  double thetaFirst = 0.0;
  double thetaSecond = 0.0;
  lap.evaluate(s, theta, thetaFirst, thetaSecond);
  const double cosine = std::cos(theta);
  const double sine = std::sin(theta);
  const double g[3] = {radiusX * cosine, radiusY * sine, 0.0};
  const double gFirst[3] = {-radiusX * sine * thetaFirst, radiusY * cosine * thetaFirst, 0.0};
  const double gSecond[3] = {-radiusX * (cosine * thetaFirst * thetaFirst + sine * thetaSecond),
                             radiusY * (-sine * thetaFirst * thetaFirst + cosine * thetaSecond),
                             0.0};
  for (int axis = 0; axis < 3; ++axis) {
    double value = 0.0;
    double first = 0.0;
    double second = 0.0;
    sway[axis].evaluate(s, value, first, second);
    value += g[axis];
    first += gFirst[axis];
    second += gSecond[axis];
    state.position(axis) = value - swayOrigin[axis];
    state.velocity(axis) = first * rate;
    state.acceleration(axis) = second * rate * rate + first * rateDerivative;
  }
}

namespace {

using support::Random;

// --- The walk ----------------------------------------------------------------------------------

// The room's inside, centred on the origin in x and y. Seen from the walk, walls are 2 to about
// 6 m away.
constexpr double kRoomLower[3] = {-4.0, -3.5, 0.0};
constexpr double kRoomUpper[3] = {4.0, 3.5, 3.0};
// Semi-axes of the ellipse the walk laps.
constexpr double kLapRadiusX = 1.6;
constexpr double kLapRadiusY = 1.1;

// The walk with phases drawn from `random`: laps of an ellipse around the room's centre at a
// varying but always positive pace, with a sway on top and a walker's bob. Amplitudes and
// frequencies are fixed, so that for every seed
//  - the device stays within 1.8 m (x) and 1.25 m (y) of the centre, 2 m or more from any wall;
//  - it never stands still: the lap alone moves at least 1.1 m · 0.527 rad/s = 0.58 m/s, the sway
//    at most √(0.22² + 0.2175²) = 0.31 m/s, so the speed stays above 0.27 m/s (no pure
//    rotation); it peaks near 1.6 m/s and accelerations stay below about 2 m/s²;
//  - it turns a little over once a minute, pitches and rolls by up to 10 degrees, which excites
//    every gyroscope axis.
class Walk final : public ShiftedMotion {
 public:
  Walk(Random& random, double startOffset) : ShiftedMotion(startOffset) {
    const auto wave = [&random](double amplitude, double frequency) {
      return randomWave(random, amplitude, frequency);
    };
    lap_.offset = random.uniform(0.0, kTwoPi);
    lap_.rate = 0.65;
    lap_.waves = {wave(0.3, 0.41)};
    sway_[0].waves = {wave(0.2, 1.1)};
    sway_[1].waves = {wave(0.15, 1.45)};
    sway_[2].offset = 1.45;
    sway_[2].waves = {wave(0.12, 0.64), wave(0.006, 9.0)};
    yaw_.offset = random.uniform(0.0, kTwoPi);
    yaw_.rate = 0.12;
    yaw_.waves = {wave(0.5, 0.37), wave(0.25, 0.93)};
    pitch_.waves = {wave(0.12, 0.8), wave(0.05, 1.9)};
    roll_.waves = {wave(0.1, 0.7), wave(0.05, 2.3)};
  }

  Eigen::AlignedBox3d room() const override {
    return Eigen::AlignedBox3d(Eigen::Vector3d(kRoomLower[0], kRoomLower[1], kRoomLower[2]),
                               Eigen::Vector3d(kRoomUpper[0], kRoomUpper[1], kRoomUpper[2]));
  }

 protected:
  double restDuration() const override { return kWalkRest; }

  TrajectoryState motionStateAt(double t) const override {
    double s = 0.0;
    double rate = 0.0;
    double rateDerivative = 0.0;
    walkTime(t, s, rate, rateDerivative);
    TrajectoryState state;
    state.time = t;
    lapState(lap_, kLapRadiusX, kLapRadiusY, sway_, {}, s, rate, rateDerivative, state);
    double yaw = 0.0;
    double pitch = 0.0;
    double roll = 0.0;
    double yawRate = 0.0;
    double pitchRate = 0.0;
    double rollRate = 0.0;
    double unused = 0.0;
    yaw_.evaluate(s, yaw, yawRate, unused);
    pitch_.evaluate(s, pitch, pitchRate, unused);
    roll_.evaluate(s, roll, rollRate, unused);
    yawRate *= rate;
    pitchRate *= rate;
    rollRate *= rate;
    setAttitude(yaw, yawRate, pitch, pitchRate, roll, rollRate, state);
    return state;
  }

 private:
  WaveSum lap_;  // angle θ along the ellipse, radians
  std::array<WaveSum, 3> sway_;
  WaveSum yaw_;
  WaveSum pitch_;
  WaveSum roll_;
};

// --- The flight --------------------------------------------------------------------------------

constexpr double kFlightRest = 0.5;       // on the floor, rotors turning
constexpr double kTakeOffDuration = 2.5;  // then lifting
constexpr double kHoverDuration = 1.0;    // then hovering
constexpr double kCruiseRamp = 2.5;       // then speeding up to the full pace
constexpr double kGroundHeight = 0.1;     // the IMU on the landing gear, metres
constexpr double kCruiseHeight = 1.4;
// An industrial hall, centred on the origin in x and y; walls 2.3 m or more from the flight.
constexpr double kHallLower[3] = {-8.0, -5.5, 0.0};
constexpr double kHallUpper[3] = {8.0, 5.5, 5.0};
constexpr double kFlightRadiusX = 4.8;
constexpr double kFlightRadiusY = 2.8;

// The cruise's walk time s and its first two time derivatives at flight time t.
void cruiseTime(double t, double& s, double& rate, double& rateDerivative) {
  septicRampTime(
      t - (kFlightRest + kTakeOffDuration + kHoverDuration), kCruiseRamp, s, rate, rateDerivative);
}

// The flight with phases drawn from `random`. Amplitudes and frequencies are fixed, so that for
// every seed
//  - the device stays within 5.1 m (x) and 3.1 m (y) of the centre, 2.4 m or more from the
//    walls, and between 0.85 and 1.95 m high;
//  - the lap's angular pace stays in [0.208, 0.472] rad/s, so the horizontal speed stays below
//    0.472 · 4.8 + √(0.135² + 0.195²) = 2.50 m/s (the climb adds at most 0.2 m/s, rarely at the
//    same time) and reaches 2 m/s or so, with accelerations up to about 2 m/s², and the device
//    never stops once it cruises;
//  - it faces along the lap, give or take 0.55 rad, and yaws at up to 0.472 + 0.24 + 0.225 < 1
//    rad/s.
class Flight final : public ShiftedMotion {
 public:
  Flight(Random& random, double startOffset) : ShiftedMotion(startOffset) {
    const auto wave = [&random](double amplitude, double frequency) {
      return randomWave(random, amplitude, frequency);
    };
    lap_.offset = random.uniform(0.0, kTwoPi);
    lap_.rate = 0.34;
    lap_.waves = {wave(0.22, 0.6)};
    sway_[0].waves = {wave(0.15, 0.9)};
    sway_[1].waves = {wave(0.15, 1.3)};
    sway_[2].waves = {wave(0.2, 0.5), wave(0.06, 1.7)};
    heading_.offset = 0.25 * kTwoPi;
    heading_.waves = {wave(0.4, 0.6), wave(0.15, 1.5)};
    for (int axis = 0; axis < 3; ++axis) swayAtStart_[axis] = sway_[axis].valueAt(0.0);
  }

  Eigen::AlignedBox3d room() const override {
    return Eigen::AlignedBox3d(Eigen::Vector3d(kHallLower[0], kHallLower[1], kHallLower[2]),
                               Eigen::Vector3d(kHallUpper[0], kHallUpper[1], kHallUpper[2]));
  }

 protected:
  double restDuration() const override { return kFlightRest; }

  TrajectoryState motionStateAt(double t) const override {
    return multirotorState(
        [this](double time, TrajectoryState& state, double& yaw) { translation(time, state, yaw); },
        t);
  }

 private:
  // The state's position, velocity and acceleration at flight time `t`, and the yaw.
  void translation(double t, TrajectoryState& state, double& yaw) const {
    double s = 0.0;
    double rate = 0.0;
    double rateDerivative = 0.0;
    cruiseTime(t, s, rate, rateDerivative);
    lapState(
        lap_, kFlightRadiusX, kFlightRadiusY, sway_, swayAtStart_, s, rate, rateDerivative, state);
    // The lift: height as a function of flight time, not of s.
    double lift = 0.0;
    double liftFirst = 0.0;
    double liftSecond = 0.0;
    septicStep((t - kFlightRest) / kTakeOffDuration, lift, liftFirst, liftSecond);
    const double climb = kCruiseHeight - kGroundHeight;
    state.position.z() += kGroundHeight + climb * lift;
    state.velocity.z() += climb * liftFirst / kTakeOffDuration;
    state.acceleration.z() += climb * liftSecond / (kTakeOffDuration * kTakeOffDuration);
    yaw = lap_.valueAt(s) + heading_.valueAt(s);
  }

  WaveSum lap_;  // angle θ along the ellipse, radians
  std::array<WaveSum, 3> sway_;
  std::array<double, 3> swayAtStart_{};
  WaveSum heading_;  // yaw less θ, radians
};

}  // namespace

std::unique_ptr<Motion> buildMotion(const SimulatorSettings& settings, Random& random) {
  switch (settings.motion) {
    case MotionKind::FLIGHT:
      return std::make_unique<Flight>(random, settings.startOffset);
    case MotionKind::HALL_TOUR:
      return buildHallTour(random, settings.startOffset);
    case MotionKind::LIFT_OFF:
      return buildLiftOff(random, settings.startOffset);
    case MotionKind::HANDHELD:
      return buildHandheldWalk(random, settings.startOffset);
    default:
      return std::make_unique<Walk>(random, settings.startOffset);
  }
}

}  // namespace sim
