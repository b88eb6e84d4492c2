// Where one seed of a real-world variant loses its accuracy: the tracking outputs aligned to the
// truth as the accuracy table aligns them (yaw and translation over the whole run), then every
// STEP seconds the aligned position error, the heading and tilt errors, the speed against the
// truth, the scale of the last window's displacement against the true one and the longest frame
// gap in it; then the gyroscope bias error, the horizontal and vertical error of the acceleration
// the filter integrates (its attitude and biases applied to the true specific force with the
// true biases), the tilt that would take up the true accelerometer bias (its horizontal part in
// the world over g) and the size of the filter's accelerometer bias. A growing heading error
// bends the path, a scale off 1 stretches it, a step in the error at a gap is a drift the IMU
// alone made; a tilt near the bias's while the acceleration error grows as the device turns is a
// bias taken up as tilt at one heading. --imu-axis-error replaces the recording's IMU axis error
// (the module's 0.005), to tell what the axes cost the filter, which has no state for them, and
// --imu-axes keeps one sensor's (or the gyroscope's axis scales alone) to tell which;
// --no-acc-bias records the accelerometer without its starting bias (the walk stays), and
// --steady-frames takes the frames at a steady RATE without gaps, to tell what the bias and the
// module's cadence cost. --track-residuals then prints how well the tracker's pixels fit the
// true camera poses (real_world_trace_residuals.hpp), and --image-noise, --exposure-time and
// --exposure-change replace the camera sensor's, to tell what each puts into them.
//
//   real_world_trace_bench --variant NAME --seed S [--mono] [--step SECONDS]
//                          [--duration SECONDS] [--imu-axis-error E] [--imu-axes KEPT]
//                          [--no-acc-bias] [--steady-frames RATE] [--image-noise GREY]
//                          [--exposure-time SECONDS] [--exposure-change LOG]
//                          [--track-residuals [--residual-window FRAMES]]
//                          [--threads T] [--set KEY=VALUE ...]

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "util/pose_math.hpp"

#include "real_world_trace_residuals.hpp"
#include "support/number_argument.hpp"
#include "support/odometry_run.hpp"
#include "support/setting_argument.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"
#include "support/trajectory_error.hpp"
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: real_world_trace_bench --variant NAME --seed S [--mono] [--step SECONDS]\n"
    "                              [--duration SECONDS] [--imu-axis-error E] [--imu-axes KEPT]\n"
    "                              [--no-acc-bias] [--steady-frames RATE] [--image-noise GREY]\n"
    "                              [--exposure-time SECONDS] [--exposure-change LOG]\n"
    "                              [--track-residuals [--residual-window FRAMES]]\n"
    "                              [--threads T] [--set KEY=VALUE ...]\n"
    "  Runs seed S of the real-world variant NAME (short-rest, moving-start, time-offset), stereo\n"
    "  unless --mono, over its first DURATION seconds (all), and prints the aligned errors every\n"
    "  STEP (1) seconds. E replaces the IMU's axis error (each entry of the gyroscope's and the\n"
    "  accelerometer's axis matrices off the identity by about E); KEPT (all, gyroscope,\n"
    "  accelerometer, gyroscope-scale) keeps those of one sensor, or the gyroscope's axis scales\n"
    "  alone, with the others exact. --no-acc-bias records the accelerometer without its\n"
    "  starting bias; --steady-frames takes the frames at RATE (Hz) without gaps. GREY, SECONDS\n"
    "  and LOG replace the sensor's noise at mid-grey, its exposure time at the middle\n"
    "  brightness (0: no motion blur) and its auto exposure's swing.\n"
    "  --track-residuals prints the tracks' residual deviations against the true poses over\n"
    "  windows of FRAMES (10) frames from 3 s after the motion starts.\n";

struct Options {
  std::optional<sim::RealWorldVariant> variant;
  std::uint64_t seed = 1;
  bool mono = false;
  double step = 1.0;
  std::optional<double> duration;
  std::optional<double> imuAxisError;
  sim::ImuAxisErrors imuAxes = sim::ImuAxisErrors::ALL;
  bool noAccBias = false;
  std::optional<double> steadyFrameRate;
  std::optional<double> imageNoise;
  std::optional<double> exposureTime;
  std::optional<double> exposureChange;
  bool trackResiduals = false;
  std::size_t residualWindow = 10;
  int threads = 3;
  odometry::Parameters parameters;
};

sim::ImuAxisErrors imuAxesNamed(const std::string& name) {
  const std::pair<const char*, sim::ImuAxisErrors> names[] = {
      {"all", sim::ImuAxisErrors::ALL},
      {"gyroscope", sim::ImuAxisErrors::GYROSCOPE},
      {"accelerometer", sim::ImuAxisErrors::ACCELEROMETER},
      {"gyroscope-scale", sim::ImuAxisErrors::GYROSCOPE_SCALE}};
  for (const auto& [word, kept] : names) {
    if (name == word) return kept;
  }
  throw std::runtime_error(
      "--imu-axes needs all, gyroscope, accelerometer or gyroscope-scale, got \"" + name + "\"");
}

Options parseOptions(int argc, char** argv) {
  Options options;
  ParameterStore store;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::runtime_error(word + " needs a value");
      return argv[++i];
    };
    if (word == "--variant") {
      const std::string name = value();
      options.variant = sim::variantNamed(name);
      if (!options.variant) {
        throw std::runtime_error("--variant needs short-rest, moving-start or time-offset, got \"" +
                                 name + "\"");
      }
    } else if (word == "--seed") {
      options.seed = static_cast<std::uint64_t>(
          support::numberArgument<int>(word, value(), 1, 100000, "a seed"));
    } else if (word == "--threads") {
      options.threads = support::numberArgument<int>(word, value(), 1, 64, "a thread count");
    } else if (word == "--step") {
      options.step = support::numberArgument<double>(word, value(), 1e-3, 1e3, "seconds");
    } else if (word == "--duration") {
      options.duration = support::numberArgument<double>(word, value(), 1.0, 1e4, "seconds");
    } else if (word == "--imu-axis-error") {
      options.imuAxisError = support::numberArgument<double>(word, value(), 0.0, 0.1, "a fraction");
    } else if (word == "--imu-axes") {
      options.imuAxes = imuAxesNamed(value());
    } else if (word == "--no-acc-bias") {
      options.noAccBias = true;
    } else if (word == "--steady-frames") {
      options.steadyFrameRate =
          support::numberArgument<double>(word, value(), 1.0, 1000.0, "a frame rate in Hz");
    } else if (word == "--image-noise") {
      options.imageNoise =
          support::numberArgument<double>(word, value(), 0.0, 100.0, "grey levels");
    } else if (word == "--exposure-time") {
      options.exposureTime = support::numberArgument<double>(word, value(), 0.0, 0.05, "seconds");
    } else if (word == "--exposure-change") {
      options.exposureChange =
          support::numberArgument<double>(word, value(), 0.0, 1.0, "a log brightness");
    } else if (word == "--track-residuals") {
      options.trackResiduals = true;
    } else if (word == "--residual-window") {
      options.residualWindow = static_cast<std::size_t>(
          support::numberArgument<int>(word, value(), 4, 1000, "a frame count"));
    } else if (word == "--mono") {
      options.mono = true;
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
  if (!options.variant) throw std::runtime_error("--variant is needed");
  loadParameters(options.parameters, store);
  store.checkUnused();
  return options;
}

constexpr double kDegrees = 180.0 / M_PI;

// The IMU's orientation in the world: the filter's R(q) maps world vectors into the IMU frame.
Eigen::Matrix3d estimatedImuToWorld(const support::RunOutput& output) {
  return util::quaternionToRotationMatrix(output.orientation).transpose();
}

// Heading error (degrees, signed about world z) of the aligned estimate at `output`.
double headingError(const support::RunOutput& output, double yaw) {
  const Eigen::Matrix3d aligned =
      Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
      estimatedImuToWorld(output);
  const Eigen::Matrix3d truth = util::quaternionToRotationMatrix(output.truth.orientation);
  // Forward axes projected on the ground.
  const Eigen::Vector3d a = aligned.col(0);
  const Eigen::Vector3d b = truth.col(0);
  return std::atan2(a.x() * b.y() - a.y() * b.x(), a.x() * b.x() + a.y() * b.y()) * -kDegrees;
}

// The error of the world acceleration the filter integrates at `output`: its attitude and bias
// estimates applied to the true specific force with the true biases `bias`, against the truth;
// `yaw` turns the odometry's world onto the truth's.
Eigen::Vector3d accelerationError(const support::RunOutput& output,
                                  const sim::ImuBias& bias,
                                  double yaw,
                                  double gravity) {
  const Eigen::Vector3d gravityInWorld(0.0, 0.0, -gravity);
  const Eigen::Matrix3d trueImuToWorld = util::quaternionToRotationMatrix(output.truth.orientation);
  const Eigen::Vector3d force =
      trueImuToWorld.transpose() * (output.truth.acceleration - gravityInWorld) + bias.acc;
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
             estimatedImuToWorld(output) * (force - output.accBias) +
         gravityInWorld - output.truth.acceleration;
}

// The tilt (degrees) that makes the true accelerometer bias `bias` read as gravity at `output`.
double biasTilt(const support::RunOutput& output, const sim::ImuBias& bias, double gravity) {
  const Eigen::Vector3d inWorld =
      util::quaternionToRotationMatrix(output.truth.orientation) * bias.acc;
  return std::atan2(inWorld.head<2>().norm(), gravity) * kDegrees;
}

int run(const Options& options) {
  sim::SimulatorSettings settings = sim::realWorldVariantSettings(*options.variant, options.seed);
  if (options.duration) settings.duration = std::min(settings.duration, *options.duration);
  if (options.imuAxisError) settings.imuAxisError = *options.imuAxisError;
  settings.imuAxisErrors = options.imuAxes;
  if (options.noAccBias) settings.accBias.setZero();
  if (options.steadyFrameRate) {
    settings.frameRate = *options.steadyFrameRate;
    // Without a slowest rate every frame comes at frameRate; the gaps go with the cadence.
    settings.slowestFrameRate = 0.0;
  }
  if (options.imageNoise) settings.imageNoise = *options.imageNoise;
  if (options.exposureTime) settings.exposureTime = *options.exposureTime;
  if (options.exposureChange) settings.exposureChange = *options.exposureChange;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  odometry::Parameters parameters = options.parameters;
  parameters.odometry.rngSeed = static_cast<int>(options.seed);
  support::RunHooks hooks;
  std::shared_ptr<TrackResidualRecorder> recorder;
  if (options.trackResiduals) {
    // The optical-flow tracker reports its tracks to the observer without tracking otherwise.
    parameters.tracker.analyzeTracker = true;
    recorder = std::make_shared<TrackResidualRecorder>();
    hooks.visualizer = recorder;
  }
  const support::OdometryRun run =
      support::runOdometry(*simulator, parameters, options.mono ? 1 : 2, options.threads, hooks);
  constexpr double kResidualSettleSeconds = 3.0;
  if (recorder) {
    recorder->print(*simulator, run.motionStart + kResidualSettleSeconds, options.residualWindow);
  }

  std::vector<const support::RunOutput*> tracking;
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  for (const support::RunOutput& output : run.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    tracking.push_back(&output);
    estimate.push_back(output.position);
    truth.push_back(output.truth.position);
  }
  if (tracking.size() < 3) {
    std::printf("fewer than 3 tracking outputs\n");
    return 1;
  }
  const support::YawTranslation alignment = support::alignYawAndTranslation(estimate, truth);
  std::printf("%s seed %llu %s: error %.3f m = %.3f %% of %.1f m, motion from %.2f s\n",
              sim::variantName(*options.variant),
              static_cast<unsigned long long>(options.seed),
              options.mono ? "mono" : "stereo",
              run.trajectoryError.value_or(-1.0),
              100.0 * run.errorShare().value_or(-0.01),
              run.pathLength,
              run.motionStart);
  std::printf(
      "    t s   err m    ex m    ey m    ez m  head deg  tilt deg  speed  true  scale  gap s"
      "  bg mrad/s  acc h  acc z  bias tilt  ba\n");
  const std::vector<sim::ImuBias>& biases = simulator->imuBiases();
  std::size_t windowStart = 0;
  double longestGap = 0.0;
  for (std::size_t i = 1; i < tracking.size(); ++i) {
    longestGap = std::max(longestGap, tracking[i]->time - tracking[i - 1]->time);
    const bool last = i + 1 == tracking.size();
    if (tracking[i]->time - tracking[windowStart]->time < options.step && !last) continue;
    const support::RunOutput& output = *tracking[i];
    const Eigen::Vector3d error = alignment.apply(output.position) - output.truth.position;
    const Eigen::Vector3d moved =
        alignment.apply(output.position) - alignment.apply(tracking[windowStart]->position);
    const Eigen::Vector3d trulyMoved =
        output.truth.position - tracking[windowStart]->truth.position;
    const std::size_t sample = std::min(
        biases.size() - 1,
        static_cast<std::size_t>(std::max(0.0, std::round(output.time * settings.imuRate))));
    const Eigen::Vector3d accError =
        accelerationError(output, biases[sample], alignment.yaw, parameters.odometry.gravity);
    std::printf(
        "%7.2f %7.3f %7.3f %7.3f %7.3f %9.2f %9.2f %6.2f %5.2f %6.3f %6.2f %10.2f %6.3f %6.3f "
        "%10.2f %5.3f\n",
        output.time,
        error.norm(),
        error.x(),
        error.y(),
        error.z(),
        headingError(output, alignment.yaw),
        support::tiltError(output),
        output.velocity.norm(),
        output.truth.velocity.norm(),
        trulyMoved.norm() > 1e-3 ? moved.norm() / trulyMoved.norm() : 0.0,
        longestGap,
        1e3 * (biases[sample].gyro - output.gyroBias).norm(),
        accError.head<2>().norm(),
        accError.z(),
        biasTilt(output, biases[sample], parameters.odometry.gravity),
        output.accBias.norm());
    windowStart = i;
    longestGap = 0.0;
  }
  if (run.timeShift) std::printf("time shift %.1f ms\n", 1e3 * *run.timeShift);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "real_world_trace_bench: %s\n", e.what());
    return 2;
  }
}
