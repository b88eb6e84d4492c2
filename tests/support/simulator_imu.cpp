#include "support/simulator_imu.hpp"

#include "util/pose_math.hpp"

#include <array>
#include <cmath>

// Rotor vibration: each accelerometer axis carries two tones, the rotors' frequency and one
// slightly detuned (the rotors never turn quite alike), with the amplitude the settings give, so
// that their sum has that RMS. The rotor frequency follows the thrust's slow changes,
// f(t) = f₀ + Δ·sin(ω_f·t + φ), between 60 and 150 Hz; its phase is the integral
// 2π·(f₀·t − Δ/ω_f·cos(ω_f·t + φ)). At 200 Hz the tones alias into 50 to 100 Hz, as they do on a
// real unit without an analogue low-pass in front of its converter.

namespace sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRotorFrequency = 100.0;   // Hz, mean
constexpr double kRotorSwing = 40.0;        // Hz
constexpr double kRotorSwingRate = 0.4;     // rad/s
constexpr double kRotorDetuning = 1.07;     // the second tone's frequency ratio
// Separates the walks' and the vibration's draws from the seed's main stream.
constexpr std::uint64_t kImuStreamKey = 0x5bd1e9955bd1e995ull;
// And the axes' errors.
constexpr std::uint64_t kAxisStreamKey = 0x27d4eb2f165667c5ull;

// I + E, every entry of E drawn as `error`·n.
Eigen::Matrix3d axes(double error, support::Random& random) {
  Eigen::Matrix3d matrix = Eigen::Matrix3d::Identity();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) matrix(row, column) += error * random.normal();
  }
  return matrix;
}

class Vibration {
 public:
  Vibration(double amplitude, support::Random& random) : amplitude_(amplitude) {
    swingPhase_ = random.uniform(0.0, kTwoPi);
    for (auto& axis : phases_) {
      for (double& phase : axis) phase = random.uniform(0.0, kTwoPi);
    }
  }

  Eigen::Vector3d at(double time) const {
    const double cycles =
        kRotorFrequency * time -
        kRotorSwing / kRotorSwingRate * std::cos(kRotorSwingRate * time + swingPhase_);
    const double angle = kTwoPi * cycles;
    Eigen::Vector3d value;
    for (int axis = 0; axis < 3; ++axis) {
      value(axis) = amplitude_ * (std::sin(angle + phases_[axis][0]) +
                                  std::sin(kRotorDetuning * angle + phases_[axis][1]));
    }
    return value;
  }

 private:
  double amplitude_;
  double swingPhase_ = 0.0;
  std::array<std::array<double, 2>, 3> phases_{};
};

}  // namespace

std::size_t lastIndex(double duration, double rate) {
  return static_cast<std::size_t>(std::floor(duration * rate + 1e-9));
}

ImuRecording recordImu(const Motion& motion,
                       const SimulatorSettings& settings,
                       support::Random& random) {
  const double gyroSigma = settings.gyroNoiseDensity * std::sqrt(settings.imuRate);
  const double accSigma = settings.accNoiseDensity * std::sqrt(settings.imuRate);
  // A random walk's step over one sample interval.
  const double gyroStep = settings.gyroBiasRandomWalk / std::sqrt(settings.imuRate);
  const double accStep = settings.accBiasRandomWalk / std::sqrt(settings.imuRate);
  support::Random ownRandom(settings.seed ^ kImuStreamKey);
  const Vibration vibration(settings.vibration, ownRandom);
  support::Random axisRandom(settings.seed ^ kAxisStreamKey);
  Eigen::Matrix3d gyroAxes = axes(settings.imuAxisError, axisRandom);
  Eigen::Matrix3d accAxes = axes(settings.imuAxisError, axisRandom);
  switch (settings.imuAxisErrors) {
    case ImuAxisErrors::ALL:
      break;
    case ImuAxisErrors::GYROSCOPE_SCALE:
      gyroAxes = Eigen::Matrix3d(gyroAxes.diagonal().asDiagonal());
      accAxes.setIdentity();
      break;
    case ImuAxisErrors::GYROSCOPE:
      accAxes.setIdentity();
      break;
    case ImuAxisErrors::ACCELEROMETER:
      gyroAxes.setIdentity();
      break;
  }
  const Eigen::Vector3d gravity(0.0, 0.0, -kGravity);
  ImuBias bias{settings.gyroBias, settings.accBias};
  const std::size_t count = lastIndex(settings.duration, settings.imuRate) + 1;
  ImuRecording recording;
  recording.samples.reserve(count);
  recording.biases.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double time = static_cast<double>(i) / settings.imuRate;
    const TrajectoryState state = motion.stateAt(time - settings.imuTimeOffset);
    ImuSample sample;
    sample.time = time;
    const Eigen::Matrix3d worldFromImu = util::quaternionToRotationMatrix(state.orientation);
    sample.gyro = gyroAxes * state.angularVelocity + bias.gyro;
    sample.acc = accAxes * (worldFromImu.transpose() * (state.acceleration - gravity)) + bias.acc;
    sample.gyro += random.normalVector(gyroSigma);
    sample.acc += random.normalVector(accSigma);
    if (settings.vibration > 0.0) sample.acc += vibration.at(sample.time);
    recording.samples.push_back(sample);
    recording.biases.push_back(bias);
    if (gyroStep > 0.0) {
      for (int axis = 0; axis < 3; ++axis) bias.gyro(axis) += gyroStep * ownRandom.normal();
    }
    if (accStep > 0.0) {
      for (int axis = 0; axis < 3; ++axis) bias.acc(axis) += accStep * ownRandom.normal();
    }
  }
  return recording;
}

}  // namespace sim
