// The odometry's accuracy on the simulator's real-world mode: for each seed (the simulator's and
// the engine's), mono and stereo, when the first tracking output comes, the trajectory error after
// aligning yaw and translation, and how often the speed is more than 20 % off after 2 s of
// tracking; then the medians and worst seeds against the targets. The mean tilt error shows the
// accelerometer bias the filter has not learnt: a horizontal bias b reads as gravity tilted by
// |b|/g, which tilts the whole trajectory, so that after the yaw-only alignment the height is off
// in proportion to the distance flown. The start tilt error is the attitude the motion begins
// with, which the levelling at rest decides.
//
// With --variant, the same for the simulator's real-world variants (real_world_variant_report):
// short rests, moving starts and an unknown camera–IMU time offset on a drone's and a depth-camera
// module's sensors.
//
//   real_world_accuracy_bench [--seeds N] [--first-seed S] [--mono | --stereo]
//                             [--moving-start | --variant NAME ...] [--threads T]
//                             [--set KEY=VALUE ...]

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"

#include "real_world_variant_report.hpp"
#include "support/number_argument.hpp"
#include "support/odometry_run.hpp"
#include "support/setting_argument.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: real_world_accuracy_bench [--seeds N] [--first-seed S] [--mono | --stereo]\n"
    "                                 [--moving-start | --variant NAME ...] [--threads T]\n"
    "                                 [--set KEY=VALUE ...]\n"
    "  Runs the odometry on N (10) seeds from S (1) of the simulator's real-world flight, mono\n"
    "  and stereo (or one of them), from the floor or --moving-start already cruising, rendering\n"
    "  on T (3) threads, and prints the per-seed table and the targets. --variant runs N (20)\n"
    "  seeds of a real-world variant instead (repeatable): short-rest, moving-start,\n"
    "  time-offset, or all. --set gives every run the parameter KEY with VALUE (repeatable).\n";

// The targets: the first tracking output within 1.5 s of the start of motion (mono) or of the
// first frame (stereo); the median error at most 0.3 % (mono) or 0.2 % (stereo) of the path and
// the worst seed within twice the median; no speed more than 20 % off after 2 s of tracking.
constexpr double kMaxFirstTrackingDelay = 1.5;
constexpr double kMaxMonoErrorShare = 0.003;
constexpr double kMaxStereoErrorShare = 0.002;
constexpr double kMaxWorstToMedian = 2.0;

struct Options {
  std::optional<int> seeds;
  std::uint64_t firstSeed = 1;
  bool mono = true;
  bool stereo = true;
  bool movingStart = false;
  std::vector<sim::RealWorldVariant> variants;
  int threads = 3;
  odometry::Parameters parameters;
};

int parseCount(const std::string& name, const char* text) {
  return support::numberArgument(name, text, 1, 100000, "a positive integer");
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
    if (word == "--seeds") {
      options.seeds = parseCount(word, value());
    } else if (word == "--first-seed") {
      options.firstSeed = static_cast<std::uint64_t>(parseCount(word, value()));
    } else if (word == "--threads") {
      options.threads = parseCount(word, value());
    } else if (word == "--mono") {
      options.stereo = false;
    } else if (word == "--stereo") {
      options.mono = false;
    } else if (word == "--moving-start") {
      options.movingStart = true;
    } else if (word == "--variant") {
      const std::string name = value();
      if (name == "all") {
        options.variants.assign(std::begin(sim::kRealWorldVariants),
                                std::end(sim::kRealWorldVariants));
      } else if (const std::optional<sim::RealWorldVariant> variant = sim::variantNamed(name)) {
        options.variants.push_back(*variant);
      } else {
        throw std::runtime_error(
            "--variant needs short-rest, moving-start, time-offset or all, got \"" + name + "\"");
      }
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
  if (!options.mono && !options.stereo) {
    throw std::runtime_error("--mono and --stereo exclude each other");
  }
  if (options.movingStart && !options.variants.empty()) {
    throw std::runtime_error("--moving-start and --variant exclude each other");
  }
  loadParameters(options.parameters, store);
  store.checkUnused();
  return options;
}

struct Row {
  std::uint64_t seed;
  support::OdometryRun run;
  double secondGain;  // the second camera's sensor gain against the first's
};

// Mean tilt error (degrees) over the tracking outputs.
double meanTiltError(const support::OdometryRun& run) {
  double sum = 0.0;
  int count = 0;
  for (const support::RunOutput& output : run.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    sum += support::tiltError(output);
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

// The tilt error (degrees) the motion starts with: at the last output before the device moves, or
// at the first output of a device that moves from the start; 0 without outputs.
double startTiltError(const support::OdometryRun& run) {
  const support::RunOutput* start = run.outputs.empty() ? nullptr : &run.outputs.front();
  for (const support::RunOutput& output : run.outputs) {
    if (output.time >= run.motionStart) break;
    start = &output;
  }
  return start ? support::tiltError(*start) : 0.0;
}

std::string seconds(const std::optional<double>& value) {
  if (!value) return "never";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", *value);
  return text;
}

void printRow(const char* mode, const Row& row) {
  const support::OdometryRun& run = row.run;
  std::optional<double> afterMotion;
  if (run.firstTracking) afterMotion = *run.firstTracking - run.motionStart;
  char error[64] = "-";
  if (run.trajectoryError) {
    std::snprintf(
        error, sizeof(error), "%7.3f m %6.2f %%", *run.trajectoryError, 100.0 * *run.errorShare());
  }
  std::printf(
      "%-6s %4llu  %8s  %8s  %-18s %6.1f %%  %5d / %-5d %7.1f %%  %6.1f m  %5.2f  %5.2f  %5.3f\n",
      mode,
      static_cast<unsigned long long>(row.seed),
      seconds(afterMotion).c_str(),
      seconds(run.firstTracking).c_str(),
      error,
      100.0 * run.trackingShare,
      run.speedsOff,
      run.judgedSpeeds,
      100.0 * run.worstSpeedError,
      run.pathLength,
      meanTiltError(run),
      startTiltError(run),
      row.secondGain);
  std::fflush(stdout);
}

// Prints the mode's summary; true when it meets every target.
bool summarise(const char* mode, bool stereo, const std::vector<Row>& rows) {
  std::vector<double> shares;
  double latest = 0.0;
  bool everyRunTracks = true;
  int speedsOff = 0;
  const Row* worst = nullptr;
  for (const Row& row : rows) {
    const support::OdometryRun& run = row.run;
    if (!run.firstTracking || !run.errorShare()) {
      everyRunTracks = false;
      continue;
    }
    // Mono must first move to see depth; stereo sees it from the first frame.
    const double delay = *run.firstTracking - (stereo ? 0.0 : run.motionStart);
    latest = std::max(latest, delay);
    shares.push_back(*run.errorShare());
    speedsOff += run.speedsOff;
    if (!worst || *run.errorShare() > *worst->run.errorShare()) worst = &row;
  }
  if (shares.empty()) {
    std::printf("%s: no run tracked\n", mode);
    return false;
  }
  const double middle = median(shares);
  const double worstShare = *worst->run.errorShare();
  const double maxShare = stereo ? kMaxStereoErrorShare : kMaxMonoErrorShare;
  const bool startOk = everyRunTracks && latest <= kMaxFirstTrackingDelay;
  const bool medianOk = middle <= maxShare;
  const bool worstOk = worstShare <= kMaxWorstToMedian * middle;
  const bool speedOk = speedsOff == 0;
  const auto verdict = [](bool ok) { return ok ? "ok" : "MISSED"; };
  std::printf(
      "%s: latest first tracking %.2f s after the %s (target 1.5 s) %s; median error "
      "%.3f %% of the path (target %.1f %%) %s; worst seed %llu %.3f %% = %.2f x median "
      "(target 2) %s; speeds off by > 20 %%: %d (target 0) %s\n",
      mode,
      latest,
      stereo ? "first frame" : "start of motion",
      verdict(startOk),
      100.0 * middle,
      100.0 * maxShare,
      verdict(medianOk),
      static_cast<unsigned long long>(worst->seed),
      100.0 * worstShare,
      worstShare / middle,
      verdict(worstOk),
      speedsOff,
      verdict(speedOk));
  return startOk && medianOk && worstOk && speedOk;
}

// The processor time of the whole process so far, seconds: the renderer's threads included.
double cpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Every variant's table, then every variant's targets.
int runVariants(const Options& options) {
  const int seeds = options.seeds.value_or(20);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<VariantRow>> monoRows;
  std::vector<std::vector<VariantRow>> stereoRows;
  for (const sim::RealWorldVariant variant : options.variants) {
    printVariantHeader(variant, options.firstSeed, seeds);
    monoRows.emplace_back();
    stereoRows.emplace_back();
    for (int n = 0; n < seeds; ++n) {
      const std::uint64_t seed = options.firstSeed + static_cast<std::uint64_t>(n);
      VariantRow row;
      row.seed = seed;
      row.settings = sim::realWorldVariantSettings(variant, seed);
      const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(row.settings);
      odometry::Parameters parameters = options.parameters;
      parameters.odometry.rngSeed = static_cast<int>(seed);
      for (const int cameraCount : {1, 2}) {
        if (!(cameraCount == 1 ? options.mono : options.stereo)) continue;
        const double before = cpuSeconds();
        row.run = support::runOdometry(*simulator, parameters, cameraCount, options.threads);
        row.cpuSeconds = cpuSeconds() - before;
        (cameraCount == 1 ? monoRows : stereoRows).back().push_back(row);
        printVariantRow(cameraCount == 1 ? "mono" : "stereo", row);
      }
    }
  }
  bool met = true;
  for (std::size_t i = 0; i < options.variants.size(); ++i) {
    if (options.mono) met = summariseVariant(options.variants[i], false, monoRows[i]) && met;
    if (options.stereo) met = summariseVariant(options.variants[i], true, stereoRows[i]) && met;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s; %.0f s\n", met ? "all targets met" : "targets missed", elapsed);
  return 0;
}

int run(const Options& options) {
  if (!options.variants.empty()) return runVariants(options);
  const int seeds = options.seeds.value_or(10);
  std::printf("real-world flight, %s, seeds %llu to %llu\n",
              options.movingStart ? "starting while cruising" : "starting on the floor",
              static_cast<unsigned long long>(options.firstSeed),
              static_cast<unsigned long long>(options.firstSeed + seeds - 1));
  std::printf(
      "mode   seed  first TRACKING after   ATE                tracking  speeds > 20 %%  worst     "
      "path      tilt   start  gain\n"
      "             motion    1st frame                                   off / judged  speed err "
      "          err (deg)     2nd/1st\n");
  std::vector<Row> monoRows;
  std::vector<Row> stereoRows;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < seeds; ++n) {
    const std::uint64_t seed = options.firstSeed + static_cast<std::uint64_t>(n);
    const sim::SimulatorSettings settings = sim::realWorldSettings(seed, options.movingStart);
    const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
    const double secondGain = settings.sensorGain[1] / settings.sensorGain[0];
    odometry::Parameters parameters = options.parameters;
    parameters.odometry.rngSeed = static_cast<int>(seed);
    if (options.mono) {
      monoRows.push_back(
          {seed, support::runOdometry(*simulator, parameters, 1, options.threads), secondGain});
      printRow("mono", monoRows.back());
    }
    if (options.stereo) {
      stereoRows.push_back(
          {seed, support::runOdometry(*simulator, parameters, 2, options.threads), secondGain});
      printRow("stereo", stereoRows.back());
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool met = true;
  if (options.mono) met = summarise("mono", false, monoRows) && met;
  if (options.stereo) met = summarise("stereo", true, stereoRows) && met;
  std::printf("%s; %.0f s\n", met ? "all targets met" : "targets missed", elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "real_world_accuracy_bench: error: %s\n%s", error.what(), kUsage);
    return 2;
  }
}
