// The odometry's accuracy on the simulator's walk, stereo, mono and the IMU alone, for each seed:
// the trajectory error after aligning yaw and translation against the budgets the end-to-end test
// checks on a shorter walk (stereo 0.5 %, mono 2 % of the path, both within a tenth of the IMU
// alone's error, tracking at least 95 % of the frames).
//
//   walk_accuracy_bench [--duration SECONDS] [--seeds N] [--threads T]

#include "codegen/parameters.hpp"

#include "support/number_argument.hpp"
#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/trajectory_error.hpp"
#include <Eigen/Core>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: walk_accuracy_bench [--duration SECONDS] [--seeds N] [--threads T]\n"
    "  Runs the odometry on N (3) seeds of the simulator's walk of SECONDS (30), stereo, mono and\n"
    "  on the IMU alone, rendering on T (2) threads, and prints each error against its budget.\n";

constexpr double kMaxStereoErrorShare = 0.005;
constexpr double kMaxMonoErrorShare = 0.02;
// Vision must take the error at least this many times below the IMU alone's.
constexpr double kMinGainOverImu = 10.0;
constexpr double kMinTrackingShare = 0.95;
// The first second (the device rests, the filter settles) is not judged.
constexpr double kSettleSeconds = 1.0;

struct Options {
  double duration = 30.0;
  int seeds = 3;
  int threads = 2;
};

double parsePositive(const std::string& name, const char* text) {
  // The smallest double above zero: every positive value is accepted.
  return support::numberArgument(
      name, text, std::numeric_limits<double>::denorm_min(), 1e5, "a positive number");
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::runtime_error(name + " needs a value");
    const char* value = argv[++i];
    if (name == "--duration") {
      options.duration = parsePositive(name, value);
    } else if (name == "--seeds") {
      options.seeds = static_cast<int>(parsePositive(name, value));
    } else if (name == "--threads") {
      options.threads = static_cast<int>(parsePositive(name, value));
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  if (options.seeds < 1 || options.threads < 1) {
    throw std::runtime_error("--seeds and --threads need a whole number of at least 1");
  }
  return options;
}

// The IMU alone: the same walk and samples, images too small to matter, and a filter that never
// leaves its initialisation reported anyway.
double imuOnlyError(sim::SimulatorSettings settings, int threads) {
  settings.imageWidth = 64;
  settings.imageHeight = 48;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  odometry::Parameters parameters;
  parameters.odometry.visualUpdateEnabled = false;
  parameters.odometry.outputOnAllFrames = true;
  parameters.odometry.resetUntilInitSucceeds = false;
  const support::OdometryRun run = support::runOdometry(*simulator, parameters, 1, threads);
  // None of its outputs tracks: all of them count, from the end of the filter's settling on.
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  for (const support::RunOutput& output : run.outputs) {
    if (output.time < kSettleSeconds) continue;
    estimate.push_back(output.position);
    truth.push_back(output.truth.position);
  }
  return estimate.empty() ? 0.0 : support::absoluteTrajectoryError(estimate, truth);
}

// Prints one mode's line; true when it meets its budgets.
bool report(const char* mode,
            const support::OdometryRun& run,
            double maxErrorShare,
            double imuOnly) {
  const double error = run.trajectoryError.value_or(1e9);
  const bool met = run.errorShare().value_or(1.0) <= maxErrorShare &&
                   kMinGainOverImu * error <= imuOnly && run.trackingShare >= kMinTrackingShare;
  std::printf(
      "  %-6s ATE %.4f m (%.3f %% of the path, budget %.1f %%), %.0fx below the IMU "
      "alone, tracking %.1f %%: %s\n",
      mode,
      error,
      100.0 * run.errorShare().value_or(1.0),
      100.0 * maxErrorShare,
      imuOnly / error,
      100.0 * run.trackingShare,
      met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "walk_accuracy_bench: %s\n%s", error.what(), kUsage);
    return 2;
  }
  bool allMet = true;
  for (int seed = 1; seed <= options.seeds; ++seed) {
    sim::SimulatorSettings settings;
    settings.seed = static_cast<std::uint64_t>(seed);
    settings.duration = options.duration;
    const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
    const double imuOnly = imuOnlyError(settings, options.threads);
    std::printf("seed %d: %.1f s walk over %.1f m, IMU alone %.3f m\n",
                seed,
                options.duration,
                simulator->travelledDistance(),
                imuOnly);
    const odometry::Parameters parameters;
    allMet &= report("stereo",
                     support::runOdometry(*simulator, parameters, 2, options.threads),
                     kMaxStereoErrorShare,
                     imuOnly);
    allMet &= report("mono",
                     support::runOdometry(*simulator, parameters, 1, options.threads),
                     kMaxMonoErrorShare,
                     imuOnly);
  }
  std::printf("%s\n", allMet ? "every budget met" : "a budget was MISSED");
  return allMet ? 0 : 1;
}
