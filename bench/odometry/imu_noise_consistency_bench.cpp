// Whether the filter's inertial propagation claims the uncertainty its IMU readings carry. For the
// drone's and the module's IMU of the real-world variants, the readings of many seeds are
// propagated without vision over a stretch of motion from the true state, and the scatter of the
// errors is set against the covariance the filter grew over the same stretch: the mean NEES is the
// block's size (3, 2 or 1) when the filter is consistent. Each imperfection the simulator gives
// the IMU is measured alone and all of them together, as the difference to a run over the same
// motion with perfect readings; that run's own error (the integration scheme's) is printed apart.
//
//   imu_noise_consistency_bench [--draws N] [--seconds T] [--set KEY=VALUE ...]

#include "codegen/odometry_parameters.hpp"
#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/pose_math.hpp"

#include "support/number_argument.hpp"
#include "support/setting_argument.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"
#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: imu_noise_consistency_bench [--draws N] [--seconds T] [--set KEY=VALUE ...]\n"
    "  Propagates N (40) seeds' IMU readings of each device over T (1) seconds without vision and\n"
    "  prints the filter's claimed deviations against the true errors' scatter (NEES).\n";

// The motion is under way from the first sample; the stretch starts after the simulator's own
// start-up of the readings.
constexpr double kStart = 0.5;  // seconds

struct Options {
  int draws = 40;
  double seconds = 1.0;
  odometry::Parameters parameters;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  ParameterStore store;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(word + " needs a value");
      return argv[++i];
    };
    if (word == "--draws") {
      options.draws = support::numberArgument<int>(word, value(), 2, 10000, "a draw count");
    } else if (word == "--seconds") {
      options.seconds = support::numberArgument<double>(word, value(), 0.01, 20.0, "seconds");
    } else if (word == "--set") {
      const auto [key, setting] = support::splitSetting(value());
      store.set(key, setting);
    } else if (word == "-h" || word == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw std::runtime_error("unknown argument \"" + word + "\"");
    }
  }
  loadParameters(options.parameters, store);
  store.checkUnused();
  return options;
}

struct Imperfection {
  const char* name;
  bool whiteNoise;
  bool biasWalk;
  bool axisErrors;
  bool vibration;
};

const Imperfection kImperfections[] = {
    {"white noise", true, false, false, false},
    {"bias walk", false, true, false, false},
    {"axis errors", false, false, true, false},
    {"vibration", false, false, false, true},
    {"all", true, true, true, true},
};

// Whether the device has the imperfection at all (the drone's axes are exact, and some drones and
// every module have no vibration).
bool carries(const sim::SimulatorSettings& settings, const Imperfection& imperfection) {
  if (imperfection.whiteNoise || imperfection.biasWalk) return true;
  return imperfection.axisErrors ? settings.imuAxisError > 0.0 : settings.vibration > 0.0;
}

sim::SimulatorSettings withOnly(sim::SimulatorSettings settings, const Imperfection& kept) {
  if (!kept.whiteNoise) {
    settings.gyroNoiseDensity = 0.0;
    settings.accNoiseDensity = 0.0;
  }
  if (!kept.biasWalk) {
    settings.gyroBiasRandomWalk = 0.0;
    settings.accBiasRandomWalk = 0.0;
  }
  if (!kept.axisErrors) settings.imuAxisError = 0.0;
  if (!kept.vibration) settings.vibration = 0.0;
  return settings;
}

// The propagated orientation (world-to-IMU quaternion, as the filter keeps it) and velocity at
// `time`, and their covariance as world-frame rotation angles (0..2) and velocity (3..5).
struct Propagated {
  double time;
  Eigen::Vector4d orientation;
  Eigen::Vector3d velocity;
  Eigen::Matrix<double, 6, 6> covariance;
};

Eigen::Matrix3d imuToWorld(const Eigen::Vector4d& worldToImu) {
  return util::quaternionToRotationMatrix(worldToImu.normalized()).transpose();
}

// The world-frame rotation from `reference` to `orientation`, both world-to-IMU quaternions.
Eigen::Vector3d angleBetween(const Eigen::Vector4d& orientation, const Eigen::Vector4d& reference) {
  const Eigen::AngleAxisd turn(imuToWorld(orientation) * imuToWorld(reference).transpose());
  return turn.angle() * turn.axis();
}

Propagated propagate(const sim::Simulator& simulator,
                     const odometry::OdometryParameters& parameters,
                     double seconds) {
  const odometry::EkfStateLayout layout(parameters);
  using odometry::EkfVariable;
  const int n = layout.index(EkfVariable::CAM);
  const std::vector<sim::ImuSample>& samples = simulator.imuSamples();
  std::size_t k = 0;
  while (samples[k].time < kStart) ++k;
  const sim::TrajectoryState truth = simulator.stateAt(samples[k].time);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  x.segment<3>(layout.index(EkfVariable::POS)) = truth.position;
  x.segment<3>(layout.index(EkfVariable::VEL)) = truth.velocity;
  const Eigen::Vector4d& q = truth.orientation;
  x.segment<4>(layout.index(EkfVariable::ORI)) << q(0), -q(1), -q(2), -q(3);
  x.segment<3>(layout.index(EkfVariable::BGA)) = simulator.imuBiases()[k].gyro;
  x.segment<3>(layout.index(EkfVariable::BAA)) = simulator.imuBiases()[k].acc;
  const int bat = layout.index(EkfVariable::BAT);
  if (bat >= 0) x.segment<3>(bat).setOnes();
  Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
  const auto propagation = odometry::buildEkfInertial({parameters, parameters, parameters}, P, n);
  const double end = samples[k].time + seconds;
  for (++k; k < samples.size() && samples[k].time <= end + 1e-9; ++k) {
    const double dt = samples[k].time - samples[k - 1].time;
    propagation->propagate({samples[k].gyro, samples[k].acc, dt, false}, x, P, layout);
  }
  const int ori = layout.index(EkfVariable::ORI);
  const int vel = layout.index(EkfVariable::VEL);
  Propagated result;
  result.time = samples[k - 1].time;
  result.orientation = x.segment<4>(ori).normalized();
  result.velocity = x.segment<3>(vel);
  // The angles' Jacobian with respect to the quaternion, by central differences.
  Eigen::Matrix<double, 6, Eigen::Dynamic> J = Eigen::MatrixXd::Zero(6, n);
  constexpr double h = 1e-7;
  for (int i = 0; i < 4; ++i) {
    Eigen::Vector4d plus = x.segment<4>(ori);
    Eigen::Vector4d minus = plus;
    plus(i) += h;
    minus(i) -= h;
    J.block<3, 1>(0, ori + i) =
        (angleBetween(plus, result.orientation) - angleBetween(minus, result.orientation)) /
        (2.0 * h);
  }
  J.block<3, 3>(3, vel).setIdentity();
  const double scale = parameters.noiseScale * parameters.noiseScale;
  result.covariance = J * P * J.transpose() / scale;
  return result;
}

// One block's figures over the draws: the mean NEES against the block's size, the true errors' and
// the claimed RMS (per axis).
struct BlockFigures {
  double nees = 0.0;
  double trueSquare = 0.0;
  double claimedSquare = 0.0;
  int size = 0;
};

void add(BlockFigures& figures, const Eigen::VectorXd& error, const Eigen::MatrixXd& covariance) {
  figures.size = static_cast<int>(error.size());
  figures.nees += error.dot(covariance.ldlt().solve(error));
  figures.trueSquare += error.squaredNorm() / figures.size;
  figures.claimedSquare += covariance.trace() / figures.size;
}

void print(const char* label, const BlockFigures& figures, int draws, double unit) {
  std::printf("  %-8s NEES %9.2f (of %d)  true %10.3g  claimed %10.3g  ratio %6.2f\n",
              label,
              figures.nees / draws,
              figures.size,
              unit * std::sqrt(figures.trueSquare / draws),
              unit * std::sqrt(figures.claimedSquare / draws),
              std::sqrt(figures.trueSquare / figures.claimedSquare));
}

struct Figures {
  BlockFigures tilt, heading, velocity;
  int draws = 0;
};

// Adds one draw's errors of `estimate` against `reference` (the truth or the perfect readings'
// run).
void addDraw(Figures& figures,
             const Propagated& estimate,
             const Eigen::Vector4d& referenceOrientation,
             const Eigen::Vector3d& referenceVelocity) {
  const Eigen::Vector3d angle = angleBetween(estimate.orientation, referenceOrientation);
  ++figures.draws;
  add(figures.tilt, angle.head<2>(), estimate.covariance.topLeftCorner<2, 2>());
  add(figures.heading, angle.tail<1>(), estimate.covariance.block<1, 1>(2, 2));
  add(figures.velocity,
      estimate.velocity - referenceVelocity,
      estimate.covariance.bottomRightCorner<3, 3>());
}

void printFigures(const char* name, const Figures& figures) {
  if (figures.draws == 0) return;
  const int draws = figures.draws;
  constexpr double kMilliradians = 1e3;
  std::printf("%s, %d draws (mrad, m/s)\n", name, draws);
  print("tilt", figures.tilt, draws, kMilliradians);
  print("heading", figures.heading, draws, kMilliradians);
  print("velocity", figures.velocity, draws, 1.0);
}

void runDevice(const char* device, std::uint64_t firstSeed, const Options& options) {
  odometry::OdometryParameters parameters = options.parameters.odometry;
  parameters.cameraTrailLength = 0;
  parameters.estimateImuCameraTimeShift = false;
  std::printf("== %s, %d seeds from %llu, %.2f s from %.1f s of motion\n",
              device,
              options.draws,
              static_cast<unsigned long long>(firstSeed),
              options.seconds,
              kStart);
  // The mean's own error splits into that of the steps (each holds its sample's reading over the
  // interval before it) and the bias decay's (the filter's biases revert to zero, the true ones
  // stay).
  odometry::OdometryParameters withoutDecay = parameters;
  withoutDecay.noiseProcessBAARev = 0.0;
  withoutDecay.noiseProcessBGARev = 0.0;
  Figures scheme;
  Figures steps;
  std::vector<Figures> cases(std::size(kImperfections));
  for (int draw = 0; draw < options.draws; ++draw) {
    const std::uint64_t seed = firstSeed + 2 * static_cast<std::uint64_t>(draw);
    sim::SimulatorSettings settings =
        sim::realWorldVariantSettings(sim::RealWorldVariant::MOVING_START, seed);
    settings.duration = kStart + options.seconds + 0.1;
    const Imperfection none{"none", false, false, false, false};
    const auto perfect = sim::buildSimulator(withOnly(settings, none));
    const Propagated clean = propagate(*perfect, parameters, options.seconds);
    const sim::TrajectoryState truth = perfect->stateAt(clean.time);
    const Eigen::Vector4d& q = truth.orientation;
    const Eigen::Vector4d trueOrientation(q(0), -q(1), -q(2), -q(3));
    addDraw(scheme, clean, trueOrientation, truth.velocity);
    Propagated stepsOnly = propagate(*perfect, withoutDecay, options.seconds);
    stepsOnly.covariance = clean.covariance;
    addDraw(steps, stepsOnly, trueOrientation, truth.velocity);
    for (std::size_t c = 0; c < std::size(kImperfections); ++c) {
      if (!carries(settings, kImperfections[c])) continue;
      const auto simulator = sim::buildSimulator(withOnly(settings, kImperfections[c]));
      addDraw(cases[c],
              propagate(*simulator, parameters, options.seconds),
              clean.orientation,
              clean.velocity);
    }
  }
  printFigures("perfect readings against the truth", scheme);
  printFigures("the same without the biases' decay", steps);
  for (std::size_t c = 0; c < std::size(kImperfections); ++c) {
    printFigures(kImperfections[c].name, cases[c]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parseOptions(argc, argv);
    runDevice("drone", 1, options);
    runDevice("module", 2, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "imu_noise_consistency_bench: %s\n%s", error.what(), kUsage);
    return 2;
  }
  return 0;
}
