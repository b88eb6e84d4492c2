// SLAM on the long scenario: for each seed a walk of minutes through the hall with pillars
// (simulate_dataset --hall-tour), replayed through whole sessions as fast as they take it:
//  - without SLAM and with SLAM plus dense reconstruction, saving the map and the mesh: the
//    trajectory errors after aligning yaw and translation, the loops closed per revisit, the SLAM
//    step's thread CPU time per key frame (its worst, and per loop closed), and the share of the
//    mesh's area within 5 cm of the hall's true surfaces;
//  - another walker's recording in the same hall with the saved map loaded (`fixedMap`): how long
//    after the start of motion the session localised in it, and the error from then on, in the
//    map's frame: the saved map's key frames aligned to the truth (the mesh is judged in it too),
//    and how much of their error is a scale and how much a bend;
//  - for the first seed, SLAM alone and SLAM with meshing, on its worker thread, on all cores and
//    pinned to one core: the real-time factor, the odometry thread's time in the SLAM handler per
//    frame and, of that, its blocking on SLAM results, and the peak memory against the map's size.
// Every replay runs in a child process of its own, so that its peak memory is its own and a hang
// is caught (a replay taking over ten times the data's duration is stopped and reported). The
// accuracy replays run the SLAM step inline (`slamThread: false`): a worker thread that falls
// behind on a loaded machine changes which results reach the outputs, and so the figures.
//
//   hall_tour_bench [--seeds N] [--first-seed S] [--duration S] [--data DIR] [--no-one-core]
//                   [--accuracy-only] [--set KEY=VALUE ...]

#include "api/vio.hpp"
#include "replay/replay.hpp"
#include "util/timing_stats.hpp"

#include "support/mesh_accuracy.hpp"
#include "support/number_argument.hpp"
#include "support/obj_geometry.hpp"
#include "support/setting_argument.hpp"
#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"
#include "support/simulator_pillars.hpp"
#include "support/trajectory_error.hpp"
#include <Eigen/Geometry>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: hall_tour_bench [--seeds N] [--first-seed S] [--duration S] [--data DIR]\n"
    "                       [--no-one-core] [--accuracy-only] [--set KEY=VALUE ...]\n"
    "  Writes (once) and replays N (5) seeds from S (1) of the SLAM scenario, a walk of\n"
    "  S (240) seconds through a hall with pillars, into DIR (bench-data/hall-tour under the\n"
    "  working folder), and prints the per-seed table and the performance of the first seed,\n"
    "  all cores and, unless --no-one-core, one core. --accuracy-only replays without meshing\n"
    "  and skips the performance runs: the trajectory and map figures in a fraction of the time.\n"
    "  --set gives every replay the parameter KEY with VALUE, over the tour's own settings\n"
    "  (repeatable).\n";

// Another walker in the same hall, for the map reuse.
constexpr std::uint64_t kRevisitSeedOffset = 100;
constexpr double kRevisitSeconds = 20.0;
constexpr double kMeshTolerance = 0.05;  // metres
// The walker of a hall tour rests this long before it starts, seconds.
constexpr double kMotionStart = 2.0;
// A replay that takes this many times the data's duration has hung.
constexpr double kHangFactor = 10.0;

struct Options {
  int seeds = 5;
  std::uint64_t firstSeed = 1;
  double duration = 240.0;
  std::string data = "bench-data/hall-tour";
  bool oneCore = true;
  bool accuracyOnly = false;
  std::string settings;  // YAML lines added to every replay's configuration
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(word + " needs a value");
      return argv[++i];
    };
    if (word == "--seeds") {
      options.seeds = support::numberArgument<int>(word, value(), "a whole number");
    } else if (word == "--first-seed") {
      options.firstSeed = support::numberArgument<std::uint64_t>(word, value(), "a whole number");
    } else if (word == "--duration") {
      options.duration = support::numberArgument<double>(word, value(), "a number");
    } else if (word == "--data") {
      options.data = value();
    } else if (word == "--no-one-core") {
      options.oneCore = false;
    } else if (word == "--accuracy-only") {
      options.accuracyOnly = true;
    } else if (word == "--set") {
      const auto [key, setting] = support::splitSetting(value());
      options.settings += key + ": " + setting + "\n";
    } else if (word == "-h" || word == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw std::runtime_error("unknown argument \"" + word + "\"");
    }
  }
  if (options.seeds < 1 || !(options.duration >= 60.0)) {
    throw std::runtime_error("--seeds needs 1 or more and --duration 60 s or more");
  }
  return options;
}

// Runs `arguments` (the program first) and waits for it; false unless it exits with 0.
bool runProgram(const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The dataset folder, written by simulate_dataset unless it is complete already.
std::string dataset(const Options& options,
                    std::uint64_t seed,
                    std::uint64_t hallSeed,
                    double duration) {
  const std::string folder = options.data + "/" + std::to_string(hallSeed) + "-" +
                             std::to_string(seed) + "-" + std::to_string(int(duration));
  if (std::filesystem::exists(folder + "/complete")) return folder;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(options.data);
  if (!runProgram({QUILLMERE_SIMULATE_DATASET,
                   folder,
                   "--hall-tour",
                   "--seed",
                   std::to_string(seed),
                   "--hall-seed",
                   std::to_string(hallSeed),
                   "--duration",
                   std::to_string(duration)})) {
    throw std::runtime_error("simulate_dataset failed for " + folder);
  }
  std::ofstream(folder + "/complete") << "\n";
  return folder;
}

using sim::TimedPosition;

// The "groundTruth" poses of the dataset, in time order.
std::vector<TimedPosition> readTruth(const std::string& folder) {
  std::ifstream file(folder + "/data.jsonl");
  std::vector<TimedPosition> truth;
  std::string line;
  while (std::getline(file, line)) {
    if (line.find("groundTruth") == std::string::npos) continue;
    const nlohmann::json record = nlohmann::json::parse(line);
    const nlohmann::json& p = record.at("groundTruth").at("position");
    truth.push_back({record.at("time").get<double>(),
                     {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()}});
  }
  std::sort(
      truth.begin(), truth.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return truth;
}

// The position at `time` of a track in time order, interpolated linearly; none outside its span.
std::optional<Eigen::Vector3d> positionAt(const std::vector<TimedPosition>& track, double time) {
  const auto after =
      std::lower_bound(track.begin(), track.end(), time, [](const TimedPosition& p, double t) {
        return p.time < t;
      });
  if (after == track.end() || (after == track.begin() && after->time != time)) return std::nullopt;
  if (after->time == time) return after->position;
  const auto before = std::prev(after);
  const double w = (time - before->time) / (after->time - before->time);
  return before->position + w * (after->position - before->position);
}

struct Replayed {
  std::vector<TimedPosition> tracked;  // outputs while tracking
  double wallSeconds = 0.0;
  double cpuSeconds = 0.0;
  double peakMiB = 0.0;
  double handlerMedianMs = NAN;  // per frame, the odometry thread in the SLAM handler
  double handlerP99Ms = NAN;
  double waitMedianMs = NAN;  // per frame, of that the wait for SLAM results
  double waitP99Ms = NAN;
  std::string diagnostics;  // what the session wrote to standard error
  bool hung = false;
  bool failed = false;
};

// The values after "NN%:" on the two lines following the label's row, for the two quantiles
// asked.
void parseQuantiles(const std::string& report,
                    const std::string& label,
                    double& median,
                    double& p99) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(label) == std::string::npos) continue;
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    median = std::stod(first.substr(first.find(':') + 1));
    p99 = std::stod(second.substr(second.find(':') + 1));
    return;
  }
}

// Replays `folder` with `configuration` in a child process, on one core when `oneCore`.
Replayed replay(const std::string& folder,
                const std::string& configuration,
                double dataSeconds,
                bool oneCore) {
  const std::string base =
      std::filesystem::temp_directory_path() / ("hall_tour_bench." + std::to_string(getpid()));
  const std::string outputsPath = base + ".outputs";
  const std::string errorsPath = base + ".stderr";
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errors >= 0) dup2(errors, STDERR_FILENO);
    if (oneCore) {
      cpu_set_t allowed;
      sched_getaffinity(0, sizeof(allowed), &allowed);
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      sched_setaffinity(0, sizeof(one), &one);
    }
    try {
      std::mutex mutex;
      std::vector<TimedPosition> tracked;
      auto stats = std::make_shared<util::TimingStats>(true);
      std::unique_ptr<quillmere::Replay> session =
          quillmere::Replay::builder(
              folder,
              quillmere::Vio::builder().setConfigurationYAML("timer: true\n" + configuration))
              .build();
      std::atomic_store(&util::odometryTimingStats, stats);
      session->setPlaybackSpeed(-1.0);
      session->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> output) {
        if (output->status != quillmere::TrackingStatus::TRACKING) return;
        const quillmere::Vector3d& p = output->pose.position;
        std::lock_guard<std::mutex> lock(mutex);
        tracked.push_back({output->pose.time, {p.x, p.y, p.z}});
      });
      session->runReplay();
      session->close();
      std::ofstream out(outputsPath);
      out.precision(17);
      for (const TimedPosition& p : tracked) {
        out << p.time << ' ' << p.position.x() << ' ' << p.position.y() << ' ' << p.position.z()
            << '\n';
      }
      std::fprintf(stderr, "\n%s\n", stats->quantileReport({0.5, 0.99}, true).c_str());
      std::fflush(stderr);
      _exit(0);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "replay failed: %s\n", error.what());
      _exit(1);
    }
  }
  Replayed replayed;
  int status = 0;
  rusage usage{};
  const double limit = kHangFactor * dataSeconds + 60.0;
  while (true) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed > limit) {
      kill(child, SIGKILL);
      wait4(child, &status, 0, &usage);
      replayed.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  replayed.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  replayed.cpuSeconds = usage.ru_utime.tv_sec + 1e-6 * usage.ru_utime.tv_usec +
                        usage.ru_stime.tv_sec + 1e-6 * usage.ru_stime.tv_usec;
  replayed.peakMiB = usage.ru_maxrss / 1024.0;
  replayed.failed = replayed.hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  std::ifstream errors(errorsPath);
  replayed.diagnostics.assign(std::istreambuf_iterator<char>(errors), {});
  std::ifstream outputs(outputsPath);
  TimedPosition p;
  while (outputs >> p.time >> p.position.x() >> p.position.y() >> p.position.z()) {
    replayed.tracked.push_back(p);
  }
  std::filesystem::remove(outputsPath);
  std::filesystem::remove(errorsPath);
  parseQuantiles(
      replayed.diagnostics, "SLAM handler", replayed.handlerMedianMs, replayed.handlerP99Ms);
  parseQuantiles(
      replayed.diagnostics, "SLAM result wait", replayed.waitMedianMs, replayed.waitP99Ms);
  if (replayed.failed) {
    std::fprintf(stderr,
                 "%s: replay %s\n%s\n",
                 folder.c_str(),
                 replayed.hung ? "hung and was stopped" : "failed",
                 replayed.diagnostics.c_str());
  }
  return replayed;
}

// The numbers after `key` in the session's "Quillmere SLAM:" line; none without the line.
std::optional<double> slamFigure(const std::string& diagnostics, const std::string& before) {
  const std::size_t line = diagnostics.rfind("Quillmere SLAM:");
  if (line == std::string::npos) return std::nullopt;
  const std::size_t end = diagnostics.find('\n', line);
  const std::string text = diagnostics.substr(line, end - line);
  const std::size_t at = text.find(before);
  if (at == std::string::npos) return std::nullopt;
  // The figure precedes `before` unless `before` ends with a blank.
  if (before.back() == ' ') return std::stod(text.substr(at + before.size()));
  std::size_t start = text.rfind(' ', at - 2);
  return std::stod(text.substr(start + 1, at - start - 1));
}

// The positions within the truth's span, each with the truth at its time.
struct TruthPairs {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> reference;
};

TruthPairs pairWithTruth(const std::vector<TimedPosition>& positions,
                         const std::vector<TimedPosition>& truth) {
  TruthPairs pairs;
  for (const TimedPosition& p : positions) {
    if (const auto g = positionAt(truth, p.time)) {
      pairs.estimate.push_back(p.position);
      pairs.reference.push_back(*g);
    }
  }
  return pairs;
}

struct Alignment {
  support::YawTranslation mapToTruth;
  double rmse = NAN;
};

Alignment align(const std::vector<TimedPosition>& positions,
                const std::vector<TimedPosition>& truth) {
  const auto [estimate, reference] = pairWithTruth(positions, truth);
  Alignment alignment;
  if (estimate.size() < 3) return alignment;
  alignment.mapToTruth = support::alignYawAndTranslation(estimate, reference);
  double sum = 0.0;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    sum += (alignment.mapToTruth.apply(estimate[i]) - reference[i]).squaredNorm();
  }
  alignment.rmse = std::sqrt(sum / static_cast<double>(estimate.size()));
  return alignment;
}

// The scale of the similarity (rotation, translation and scale) that best takes `positions` onto
// the truth, and the RMSE left after it. A calibration error the whole session shares, such as a
// slightly wrong stereo pair, scales the map (and no loop can take that out); what is left is the
// map's bend.
struct SimilarityFit {
  double scale = NAN;
  double rmse = NAN;
  Eigen::Matrix4d toTruth = Eigen::Matrix4d::Identity();

  Eigen::Vector3d apply(const Eigen::Vector3d& p) const {
    return toTruth.topLeftCorner<3, 3>() * p + toTruth.topRightCorner<3, 1>();
  }
};

SimilarityFit fitSimilarity(const std::vector<TimedPosition>& positions,
                            const std::vector<TimedPosition>& truth) {
  const auto [estimate, reference] = pairWithTruth(positions, truth);
  SimilarityFit fit;
  if (estimate.size() < 3) return fit;
  Eigen::Matrix3Xd from(3, estimate.size());
  Eigen::Matrix3Xd to(3, estimate.size());
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    from.col(static_cast<Eigen::Index>(i)) = estimate[i];
    to.col(static_cast<Eigen::Index>(i)) = reference[i];
  }
  fit.toTruth = Eigen::umeyama(from, to, true);
  const Eigen::Matrix3d scaledRotation = fit.toTruth.topLeftCorner<3, 3>();
  fit.scale = std::cbrt(scaledRotation.determinant());
  const Eigen::Matrix3Xd moved =
      (scaledRotation * from).colwise() + fit.toTruth.topRightCorner<3, 1>();
  fit.rmse = std::sqrt((moved - to).colwise().squaredNorm().mean());
  return fit;
}

double pathLength(const std::vector<TimedPosition>& truth) {
  double length = 0.0;
  for (std::size_t i = 1; i < truth.size(); ++i) {
    length += (truth[i].position - truth[i - 1].position).norm();
  }
  return length;
}

// How fast the height error of `positions` grows along the true path, metres per metre: the slope
// of the least-squares line through (distance walked, estimated minus true height). An IMU frame
// tilted against the cameras' (misaligned gyroscope axes, say) makes the odometry climb or sink
// steadily while the walker moves forward.
double heightErrorSlope(const std::vector<TimedPosition>& positions,
                        const std::vector<TimedPosition>& truth) {
  const auto [estimate, reference] = pairWithTruth(positions, truth);
  if (estimate.size() < 3) return NAN;
  double walked = 0.0;
  double sumS = 0.0;
  double sumE = 0.0;
  double sumSS = 0.0;
  double sumSE = 0.0;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    if (i > 0) walked += (reference[i] - reference[i - 1]).norm();
    const double error = estimate[i].z() - reference[i].z();
    sumS += walked;
    sumE += error;
    sumSS += walked * walked;
    sumSE += walked * error;
  }
  const double n = static_cast<double>(estimate.size());
  return (n * sumSE - sumS * sumE) / (n * sumSS - sumS * sumS);
}

// Share of the OBJ mesh's area within kMeshTolerance of the hall's surfaces, once moved into the
// world by `mapToTruth`. NaN without a mesh.
double meshShareWithinTolerance(const std::string& objPath,
                                const sim::Simulator& hall,
                                const support::YawTranslation& mapToTruth) {
  if (!std::filesystem::is_regular_file(objPath)) return NAN;
  return support::areaNearSurfaces(
      support::readObjGeometry(objPath), hall.room(), hall.pillars(), kMeshTolerance, mapToTruth);
}

// The session settings: SLAM with the tour's settings, `extra` and the --set settings; the step
// runs inline unless `threaded`.
std::string slamConfiguration(const Options& options, const std::string& extra, bool threaded) {
  return std::string("useSlam: true\nprintLoopClosureStats: true\n") +
         (threaded ? "" : "slamThread: false\n") + sim::hallTourSlamSettings() + extra +
         options.settings;
}

struct SeedRow {
  std::uint64_t seed = 0;
  double path = 0.0;
  double ateAlone = NAN;
  double ateSlam = NAN;
  double loops = NAN;
  double revisits = 0.0;
  double mapError = NAN;        // RMSE of the saved map's key frames, aligned to the truth
  SimilarityFit mapSimilarity;  // the same key frames' scale and bend
  double odometryScale = NAN;   // the odometry's alone, at the key frames' times
  double odometryClimb = NAN;   // the odometry's height error per metre walked
  double localisedAfter = NAN;
  double errorAfterRmse = NAN;
  double errorAfterMax = NAN;
  // The same outputs in the map's frame given by the similarity instead (the map's scale taken
  // out); the error of the map's key frame nearest each output's true position (the map's share);
  // and the outputs' error aligned on their own (how well they hold together).
  double errorAfterSimilarityRmse = NAN;
  double mapErrorAlongRevisit = NAN;
  double errorAfterOwnAlignment = NAN;
  double meshShare = NAN;
  // The SLAM step's thread CPU time per key frame, its worst, and per loop closed, milliseconds.
  double stepMs = NAN;
  double worstStepMs = NAN;
  double closingStepMs = NAN;
  bool hung = false;
};

void printPerformance(const char* name,
                      const Replayed& r,
                      double dataSeconds,
                      std::size_t frames,
                      const std::string& diagnostics) {
  const auto keyFrames = slamFigure(diagnostics, " key frames");
  const auto mapPoints = slamFigure(diagnostics, " map points");
  std::printf(
      "%-34s RTF %6.2f (wall %6.1f s, CPU %7.1f s), SLAM handler per frame median %.3f ms "
      "p99 %.3f ms (waiting for results median %.3f ms p99 %.3f ms), peak %.0f MiB, map "
      "%.0f key frames %.0f points (%zu frames)\n",
      name,
      dataSeconds / r.wallSeconds,
      r.wallSeconds,
      r.cpuSeconds,
      r.handlerMedianMs,
      r.handlerP99Ms,
      r.waitMedianMs,
      r.waitP99Ms,
      r.peakMiB,
      keyFrames.value_or(NAN),
      mapPoints.value_or(NAN),
      frames);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parseOptions(argc, argv);
    if (!options.settings.empty()) {
      std::printf("added to every replay's configuration:\n%s", options.settings.c_str());
    }
    std::vector<SeedRow> rows;
    std::vector<std::pair<std::string, support::YawTranslation>> meshes;
    for (int k = 0; k < options.seeds; ++k) {
      SeedRow row;
      row.seed = options.firstSeed + static_cast<std::uint64_t>(k);
      const std::string tour = dataset(options, row.seed, row.seed, options.duration);
      const std::string revisit =
          dataset(options, row.seed + kRevisitSeedOffset, row.seed, kRevisitSeconds);
      const std::vector<TimedPosition> truth = readTruth(tour);
      const std::vector<TimedPosition> revisitTruth = readTruth(revisit);
      row.path = pathLength(truth);
      // The tour passes its start again once a lap, after the 2 s rest and the ramp.
      row.revisits = std::floor((options.duration - 3.0) / sim::kHallTourLapSeconds);

      const Replayed alone = replay(tour, options.settings, options.duration, false);
      row.ateAlone = align(alone.tracked, truth).rmse;
      row.odometryClimb = heightErrorSlope(alone.tracked, truth);
      const std::string mapPath = tour + "/hall.map";
      const std::string posesPath = tour + "/hall-poses.jsonl";
      const std::string meshPath = tour + "/mesh/hall.obj";
      const std::string settings =
          "mapSavePath: " + mapPath + "\nmapPosesPath: " + posesPath + "\n" +
          (options.accuracyOnly ? std::string() : sim::hallTourMeshSettings(meshPath));
      const Replayed slam =
          replay(tour, slamConfiguration(options, settings, false), options.duration, false);
      row.ateSlam = align(slam.tracked, truth).rmse;
      row.loops = slamFigure(slam.diagnostics, " loops closed").value_or(NAN);
      row.stepMs = slamFigure(slam.diagnostics, "step CPU ").value_or(NAN);
      row.worstStepMs = slamFigure(slam.diagnostics, "(worst ").value_or(NAN);
      row.closingStepMs = slamFigure(slam.diagnostics, " ms per loop closed").value_or(NAN);
      // The outputs before the last loop closures are not in the final map's frame.
      const std::vector<TimedPosition> mapKeyFrames = sim::readKeyFramePositions(posesPath);
      const Alignment mapAlignment = align(mapKeyFrames, truth);
      row.mapError = mapAlignment.rmse;
      row.mapSimilarity = fitSimilarity(mapKeyFrames, truth);
      std::vector<TimedPosition> odometryAtKeyFrames;
      for (const TimedPosition& keyFrame : mapKeyFrames) {
        if (const auto p = positionAt(alone.tracked, keyFrame.time)) {
          odometryAtKeyFrames.push_back({keyFrame.time, *p});
        }
      }
      row.odometryScale = fitSimilarity(odometryAtKeyFrames, truth).scale;
      meshes.push_back({meshPath, mapAlignment.mapToTruth});

      const Replayed reuse =
          replay(revisit,
                 slamConfiguration(options, sim::hallTourMapReuseSettings(mapPath), false),
                 kRevisitSeconds,
                 false);
      // The SLAM step names the key frame it localised; the outputs follow once its result is
      // applied, some frames later (a fixed map's session gives none before).
      if (const auto at = slamFigure(reuse.diagnostics, "localised in the loaded map at ")) {
        double sum = 0.0;
        double similaritySum = 0.0;
        double mapSum = 0.0;
        double worst = 0.0;
        int count = 0;
        for (const TimedPosition& p : reuse.tracked) {
          const auto g = positionAt(revisitTruth, p.time);
          if (p.time < *at || !g) continue;
          if (count == 0) row.localisedAfter = p.time - kMotionStart;
          const Eigen::Vector3d error = mapAlignment.mapToTruth.apply(p.position) - *g;
          sum += error.squaredNorm();
          similaritySum += (row.mapSimilarity.apply(p.position) - *g).squaredNorm();
          worst = std::max(worst, error.norm());
          Eigen::Vector3d mapError = Eigen::Vector3d::Constant(NAN);
          double nearest = INFINITY;
          for (const TimedPosition& keyFrame : mapKeyFrames) {
            const auto k = positionAt(truth, keyFrame.time);
            if (!k || (*k - *g).norm() >= nearest) continue;
            nearest = (*k - *g).norm();
            mapError = mapAlignment.mapToTruth.apply(keyFrame.position) - *k;
          }
          mapSum += mapError.squaredNorm();
          ++count;
        }
        if (count > 0) {
          row.errorAfterRmse = std::sqrt(sum / count);
          row.errorAfterMax = worst;
          row.errorAfterSimilarityRmse = std::sqrt(similaritySum / count);
          row.mapErrorAlongRevisit = std::sqrt(mapSum / count);
          std::vector<TimedPosition> localised;
          for (const TimedPosition& p : reuse.tracked) {
            if (p.time >= *at) localised.push_back(p);
          }
          row.errorAfterOwnAlignment = align(localised, revisitTruth).rmse;
        }
      }
      row.hung = alone.hung || slam.hung || reuse.hung;
      rows.push_back(row);
      std::printf(
          "seed %llu: %.1f m, ATE %.3f m alone (its height error grows %+.2f m per 100 m "
          "walked), %.3f m with SLAM, %.0f loops, saved map's key frames %.3f m RMSE (scale "
          "%+.2f %% against the odometry's %+.2f %% at their times, %.3f m RMSE after it), "
          "localised after %.2f s, error then %.3f m RMSE %.3f m max (%.3f m RMSE in the "
          "similarity's frame; the nearest key frames' own %.3f m RMSE, the outputs aligned "
          "on their own %.3f m)%s\n",
          static_cast<unsigned long long>(row.seed),
          row.path,
          row.ateAlone,
          100.0 * row.odometryClimb,
          row.ateSlam,
          row.loops,
          row.mapError,
          100.0 * (row.mapSimilarity.scale - 1.0),
          100.0 * (row.odometryScale - 1.0),
          row.mapSimilarity.rmse,
          row.localisedAfter,
          row.errorAfterRmse,
          row.errorAfterMax,
          row.errorAfterSimilarityRmse,
          row.mapErrorAlongRevisit,
          row.errorAfterOwnAlignment,
          row.hung ? ", HUNG" : "");
      std::fflush(stdout);

      if (k == 0 && !options.accuracyOnly) {
        const std::size_t frames = truth.size();
        const Replayed slamOnly =
            replay(tour, slamConfiguration(options, "", true), options.duration, false);
        printPerformance(
            "SLAM, all cores", slamOnly, options.duration, frames, slamOnly.diagnostics);
        const Replayed meshAll =
            replay(tour,
                   slamConfiguration(
                       options, sim::hallTourMeshSettings(tour + "/mesh-all-cores/hall.obj"), true),
                   options.duration,
                   false);
        printPerformance(
            "SLAM + meshing, all cores", meshAll, options.duration, frames, meshAll.diagnostics);
        if (options.oneCore) {
          const Replayed slamOne =
              replay(tour, slamConfiguration(options, "", true), options.duration, true);
          printPerformance(
              "SLAM, one core", slamOne, options.duration, frames, slamOne.diagnostics);
          const Replayed meshOne = replay(
              tour,
              slamConfiguration(
                  options, sim::hallTourMeshSettings(tour + "/mesh-one-core/hall.obj"), true),
              options.duration,
              true);
          printPerformance(
              "SLAM + meshing, one core", meshOne, options.duration, frames, meshOne.diagnostics);
        }
        std::fflush(stdout);
      }
    }

    // Judged after every replay: building the hall starts OpenCV's threads, which a fork would
    // leave behind.
    for (std::size_t k = 0; k < rows.size() && !options.accuracyOnly; ++k) {
      const std::unique_ptr<sim::Simulator> hall =
          sim::buildSimulator(sim::hallTourSettings(rows[k].seed, 1.0));
      rows[k].meshShare = meshShareWithinTolerance(meshes[k].first, *hall, meshes[k].second);
    }

    std::printf("\n%4s %7s %15s %15s %5s %8s %15s %9s %8s %11s %9s %9s %11s %7s %7s %8s\n",
                "seed",
                "path m",
                "ATE alone m %",
                "ATE SLAM m %",
                "ratio",
                "loops/rv",
                "map m %",
                "map scale",
                "map bend",
                "localised s",
                "reuse m",
                "reuse max",
                "step ms/kf",
                "worst",
                "closing",
                "mesh 5cm");
    bool met = true;
    std::vector<double> ratios;
    for (const SeedRow& r : rows) {
      const double ratio = r.ateSlam / r.ateAlone;
      ratios.push_back(ratio);
      std::printf(
          "%4llu %7.1f %7.3f %6.3f%% %7.3f %6.3f%% %5.2f %8.2f %6.3f %7.3f%% %+8.2f%% %8.3f "
          "%11.2f %9.3f %9.3f %11.1f %7.0f %7.0f %7.1f%%%s\n",
          static_cast<unsigned long long>(r.seed),
          r.path,
          r.ateAlone,
          100.0 * r.ateAlone / r.path,
          r.ateSlam,
          100.0 * r.ateSlam / r.path,
          ratio,
          r.loops / r.revisits,
          r.mapError,
          100.0 * r.mapError / r.path,
          100.0 * (r.mapSimilarity.scale - 1.0),
          r.mapSimilarity.rmse,
          r.localisedAfter,
          r.errorAfterRmse,
          r.errorAfterMax,
          r.stepMs,
          r.worstStepMs,
          r.closingStepMs,
          100.0 * r.meshShare,
          r.hung ? " HUNG" : "");
      met = met && !r.hung && ratio <= 1.0 && r.mapError <= 0.0005 * r.path &&
            r.loops >= r.revisits && r.localisedAfter <= 2.0 && r.errorAfterRmse <= 0.10 &&
            (options.accuracyOnly || r.meshShare >= 0.95);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t middle = ratios.size() / 2;
    const double medianRatio =
        ratios.size() % 2 == 1 ? ratios[middle] : 0.5 * (ratios[middle - 1] + ratios[middle]);
    met = met && medianRatio <= 0.6;
    std::printf("median ratio %.2f\n", medianRatio);
    std::printf(
        "targets (on every seed SLAM ATE no worse than the odometry's, the saved map within "
        "0.05 %% of the path, a loop per revisit, localised within 2 s and within 0.10 m "
        "RMSE then, 95 %% of the mesh within 5 cm, no hang; a median ratio of 0.6 or less): "
        "%s\n",
        met ? "met" : "NOT met");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hall_tour_bench: %s\n%s", error.what(), kUsage);
    return 2;
  }
}
