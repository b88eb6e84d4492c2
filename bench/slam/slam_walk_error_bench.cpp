// Where the SLAM outputs' error on the simulator's walk comes from: for each seed, the odometry
// alone and the odometry with SLAM (inline, as the end-to-end test runs it), then the key frames of
// the map against the truth after every SLAM step. A step whose key frames moved by more than a
// centimetre (a loop closure, a map-wide correction) is listed with the map's error before and
// after it. The newest key frames of the steps before the first loop closure are also judged as
// one trajectory under one alignment: re-aligning each step hides a map that drifts away slowly.
// The outputs after the first loop are also judged under the alignment fitted before it, and every
// output in the frame of the map it was given in: an alignment of the outputs after the loop alone
// counts the loop's correction as error and lets the odometry's short stretch shed its drift.
//
//   slam_walk_error_bench [SEED ...] [key=value ...] [--trace DIR]
//
// --trace DIR writes each seed's tracking outputs (both runs, with the truth) and every step's key
// frames (with the true orientation at their times) to DIR/seedS-outputs.csv and
// DIR/seedS-steps.csv, for following a loop's correction against the old place's key frames.
// Seeds default to 1 2 3; key=value pairs are parameter settings for the run with SLAM (on top of
// the test's: useSlam, slamMinUpdateDistanceMeters 0, optimizerDepthErrorScale 0.1,
// vioPriorPositionSigma 0.005).

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/engine/recording_sink.hpp"
#include "slam/slam.hpp"

#include "support/odometry_run.hpp"
#include "support/publisher_visualizer.hpp"
#include "support/simulator.hpp"
#include "support/trajectory_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRenderThreads = 2;
// Key frames moving more than this between two steps make a step worth listing, metres.
constexpr double kListedMove = 0.01;

struct KeyFrameState {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();               // IMU in the map
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // IMU to map
};

// The map's key frames after one step, by id.
using MapState = std::map<std::int32_t, KeyFrameState>;

// Keeps the key frames each step publishes and whether the step closed a loop.
class MapRecorder final : public engine_test::RecordingSink {
 public:
  explicit MapRecorder(const Eigen::Matrix4d& imuToCamera) : imuToCamera_(imuToCamera) {}

  void beginFrame() override {
    steps.emplace_back();
    loopClosed.push_back(false);
  }
  void addMapPoint(std::int32_t, const Eigen::Vector3d&, std::uint64_t) override {}
  void addKeyFrameLink(std::int32_t, std::int32_t, int) override {}
  void addPose(std::int32_t id, const Eigen::Matrix4d& pose, std::uint64_t, double time) override {
    if (id < 0 || steps.empty()) return;
    const Eigen::Matrix4d imuToMap = pose * imuToCamera_;
    steps.back()[id] = {time,
                        imuToMap.topRightCorner<3, 1>(),
                        Eigen::Quaterniond(Eigen::Matrix3d(imuToMap.topLeftCorner<3, 3>()))};
  }
  void setLoopClosureState(int state) override {
    if (state == kLoopClosed && !loopClosed.empty()) loopClosed.back() = true;
  }

  std::vector<MapState> steps;
  std::vector<bool> loopClosed;

 private:
  const Eigen::Matrix4d imuToCamera_;
};

using RecorderVisualizer = support::PublisherVisualizer<MapRecorder>;

double rms(const std::vector<double>& values) {
  double sum = 0.0;
  for (double value : values) sum += value * value;
  return values.empty() ? 0.0 : std::sqrt(sum / double(values.size()));
}

// Distances to the truth after `alignment`.
std::vector<double> distancesUnder(const support::YawTranslation& alignment,
                                   const std::vector<Eigen::Vector3d>& estimate,
                                   const std::vector<Eigen::Vector3d>& truth) {
  std::vector<double> distances;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    distances.push_back((alignment.apply(estimate[i]) - truth[i]).norm());
  }
  return distances;
}

// Distances to the truth after the one yaw and translation that fits them best.
std::vector<double> alignedDistances(const std::vector<Eigen::Vector3d>& estimate,
                                     const std::vector<Eigen::Vector3d>& truth) {
  return distancesUnder(support::alignYawAndTranslation(estimate, truth), estimate, truth);
}

// The map's key frames against the truth at their times, after aligning yaw and translation.
struct MapError {
  double rms = 0.0;
  double newest = 0.0;  // the newest key frame's error
};

const KeyFrameState& newestOf(const MapState& state) {
  const KeyFrameState* newest = &state.begin()->second;
  for (const auto& [id, keyFrame] : state) {
    if (keyFrame.time > newest->time) newest = &keyFrame;
  }
  return *newest;
}

// The key frames' positions and the truth at their times, in id order.
void keyFramesAndTruth(const sim::Simulator& simulator,
                       const MapState& state,
                       std::vector<Eigen::Vector3d>& estimate,
                       std::vector<Eigen::Vector3d>& truth) {
  for (const auto& [id, keyFrame] : state) {
    estimate.push_back(keyFrame.position);
    truth.push_back(simulator.stateAt(keyFrame.time).position);
  }
}

MapError mapError(const sim::Simulator& simulator, const MapState& state) {
  MapError error;
  if (state.size() < 3) return error;
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  keyFramesAndTruth(simulator, state, estimate, truth);
  const KeyFrameState* newestKeyFrame = &newestOf(state);
  std::size_t newest = 0;
  for (const auto& [id, keyFrame] : state) {
    if (&keyFrame == newestKeyFrame) break;
    ++newest;
  }
  const std::vector<double> distances = alignedDistances(estimate, truth);
  error.rms = rms(distances);
  error.newest = distances[newest];
  return error;
}

// The newest key frame of each step as the step left it, which the outputs follow, and the
// odometry at its time.
struct NewestTrail {
  std::vector<double> times;
  std::vector<Eigen::Vector3d> keyFrames;
  std::vector<Eigen::Vector3d> odometry;
  std::vector<Eigen::Vector3d> truth;

  void add(const sim::Simulator& simulator,
           const support::OdometryRun& run,
           const MapState& state) {
    if (state.empty()) return;
    const KeyFrameState& newest = newestOf(state);
    const support::RunOutput* output = support::trackingOutputAt(run, newest.time);
    if (output == nullptr) return;
    times.push_back(newest.time);
    keyFrames.push_back(newest.position);
    odometry.push_back(output->position);
    truth.push_back(simulator.stateAt(newest.time).position);
  }
};

// The odometry's error at the key frames' times (outputs come at every frame time).
double odometryErrorAt(const support::OdometryRun& odometry, const MapState& state) {
  std::vector<double> times;
  for (const auto& [id, keyFrame] : state) times.push_back(keyFrame.time);
  return support::trajectoryErrorAt(odometry, times).value_or(0.0);
}

double errorUnder(const support::YawTranslation& alignment, const support::TimedTrack& track) {
  return rms(distancesUnder(alignment, track.estimate, track.truth));
}

// Each output under the alignment of the newest map whose key frames are all older than it, the
// frame the output was given in: an alignment over a stretch of outputs takes out the drift a map
// correction removed, and counts the correction itself as error.
double errorInOwnMapFrame(const sim::Simulator& simulator,
                          const std::vector<MapState>& steps,
                          const support::TimedTrack& track) {
  std::vector<double> newestTimes;
  std::vector<std::optional<support::YawTranslation>> alignments(steps.size());
  for (const MapState& state : steps) {
    newestTimes.push_back(state.empty() ? 0.0 : newestOf(state).time);
  }
  std::vector<double> distances;
  for (std::size_t i = 0; i < track.times.size(); ++i) {
    const auto after = std::upper_bound(newestTimes.begin(), newestTimes.end(), track.times[i]);
    if (after == newestTimes.begin()) continue;
    const std::size_t s = static_cast<std::size_t>(after - newestTimes.begin()) - 1;
    if (steps[s].size() < 3) continue;
    if (!alignments[s]) {
      std::vector<Eigen::Vector3d> keyFrames;
      std::vector<Eigen::Vector3d> truth;
      keyFramesAndTruth(simulator, steps[s], keyFrames, truth);
      alignments[s] = support::alignYawAndTranslation(keyFrames, truth);
    }
    distances.push_back((alignments[s]->apply(track.estimate[i]) - track.truth[i]).norm());
  }
  return rms(distances);
}

// A revisit: the newest key frame of a step and the key frames of an earlier lap it comes near.
constexpr double kRevisitDistance = 0.5;  // metres between their true positions
constexpr double kEarlierLap = 20.0;      // seconds older than the newest key frame

// How far the newest key frame sits from the earlier key frames it revisits, in the step's map
// against the truth, and the odometry at the same times: both under one alignment, which a
// consistent map and a drift-free odometry pass with 0. False without a revisit.
bool revisitOffsets(const sim::Simulator& simulator,
                    const support::OdometryRun& odometry,
                    const support::YawTranslation& odometryAlignment,
                    const MapState& state,
                    double& mapOffset,
                    double& odometryOffset) {
  if (state.size() < 3) return false;
  const KeyFrameState& newest = newestOf(state);
  const Eigen::Vector3d newestTruth = simulator.stateAt(newest.time).position;
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  keyFramesAndTruth(simulator, state, estimate, truth);
  const support::YawTranslation alignment = support::alignYawAndTranslation(estimate, truth);
  const support::RunOutput* newestOdometry = support::trackingOutputAt(odometry, newest.time);
  if (newestOdometry == nullptr) return false;
  Eigen::Vector3d mapSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d odometrySum = Eigen::Vector3d::Zero();
  int count = 0;
  for (const auto& [id, keyFrame] : state) {
    const Eigen::Vector3d keyFrameTruth = simulator.stateAt(keyFrame.time).position;
    if (keyFrame.time > newest.time - kEarlierLap ||
        (keyFrameTruth - newestTruth).norm() > kRevisitDistance) {
      continue;
    }
    const support::RunOutput* output = support::trackingOutputAt(odometry, keyFrame.time);
    if (output == nullptr) continue;
    mapSum += alignment.apply(keyFrame.position) - keyFrameTruth;
    odometrySum += odometryAlignment.apply(output->position) - output->truth.position;
    ++count;
  }
  if (count == 0) return false;
  mapOffset = (alignment.apply(newest.position) - newestTruth - mapSum / count).norm();
  odometryOffset = (odometryAlignment.apply(newestOdometry->position) -
                    newestOdometry->truth.position - odometrySum / count)
                       .norm();
  return true;
}

double largestMove(const MapState& before, const MapState& after) {
  double largest = 0.0;
  for (const auto& [id, keyFrame] : after) {
    const auto found = before.find(id);
    if (found == before.end()) continue;
    largest = std::max(largest, (keyFrame.position - found->second.position).norm());
  }
  return largest;
}

odometry::Parameters slamParameters(const std::string& settings) {
  odometry::Parameters parameters;
  ParameterStore store;
  std::istringstream yaml(settings);
  store.loadYaml(yaml);
  loadParameters(parameters, store);
  store.checkUnused();
  parameters.slam.useSlam = true;
  parameters.slam.slamThread = false;
  if (settings.find("slamMinUpdateDistanceMeters") == std::string::npos) {
    parameters.odometry.slamMinUpdateDistanceMeters = 0.0;
  }
  if (settings.find("optimizerDepthErrorScale") == std::string::npos) {
    parameters.slam.optimizerDepthErrorScale = 0.1f;
  }
  if (settings.find("vioPriorPositionSigma") == std::string::npos) {
    parameters.slam.vioPriorPositionSigma = 0.005f;
  }
  return parameters;
}

// Writes every tracking output of both runs and each step's key frames to `prefix`-outputs.csv and
// `prefix`-steps.csv, for reading the error over time.
void writeTrace(const std::string& prefix,
                const sim::Simulator& simulator,
                const support::OdometryRun& odometry,
                const support::OdometryRun& withSlam,
                const MapRecorder& recorder) {
  if (FILE* file = std::fopen((prefix + "-outputs.csv").c_str(), "w")) {
    std::fprintf(file, "run,time,x,y,z,tx,ty,tz\n");
    for (const auto* run : {&odometry, &withSlam}) {
      for (const support::RunOutput& output : run->outputs) {
        if (output.status != support::kTrackingStatus) continue;
        const Eigen::Vector3d& p = output.position;
        const Eigen::Vector3d& t = output.truth.position;
        std::fprintf(file,
                     "%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n",
                     run == &withSlam ? 1 : 0,
                     output.time,
                     p.x(),
                     p.y(),
                     p.z(),
                     t.x(),
                     t.y(),
                     t.z());
      }
    }
    std::fclose(file);
  }
  if (FILE* file = std::fopen((prefix + "-steps.csv").c_str(), "w")) {
    std::fprintf(file, "step,loop,id,time,x,y,z,qw,qx,qy,qz,tw,tx,ty,tz\n");
    for (std::size_t s = 0; s < recorder.steps.size(); ++s) {
      for (const auto& [id, keyFrame] : recorder.steps[s]) {
        const Eigen::Vector3d& p = keyFrame.position;
        const Eigen::Quaterniond& q = keyFrame.orientation;
        const Eigen::Vector4d t = simulator.stateAt(keyFrame.time).orientation;
        std::fprintf(file,
                     "%zu,%d,%d,%.6f,%.6f,%.6f,%.6f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f\n",
                     s,
                     recorder.loopClosed[s] ? 1 : 0,
                     id,
                     keyFrame.time,
                     p.x(),
                     p.y(),
                     p.z(),
                     q.w(),
                     q.x(),
                     q.y(),
                     q.z(),
                     t(0),
                     t(1),
                     t(2),
                     t(3));
      }
    }
    std::fclose(file);
  }
}

void runSeed(std::uint64_t seed, const odometry::Parameters& parameters, const std::string& trace) {
  sim::SimulatorSettings settings;
  settings.seed = seed;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const support::OdometryRun odometry =
      support::runOdometry(*simulator, odometry::Parameters(), 2, kRenderThreads);

  auto visualizer =
      std::make_shared<RecorderVisualizer>(simulator->cameraCalibration(0).imuToCamera);
  support::RunHooks hooks;
  hooks.slamFactory = [](const odometry::Parameters& p) { return slam::Slam::create(p, nullptr); };
  hooks.visualizer = visualizer;
  const support::OdometryRun withSlam =
      support::runOdometry(*simulator, parameters, 2, kRenderThreads, hooks);
  const MapRecorder& recorder = visualizer->publisher;
  if (!odometry.trajectoryError || !withSlam.trajectoryError || recorder.steps.empty()) {
    std::printf("seed %llu: too few tracking outputs or no SLAM step\n",
                static_cast<unsigned long long>(seed));
    return;
  }
  if (!trace.empty()) {
    writeTrace(trace + "/seed" + std::to_string(seed), *simulator, odometry, withSlam, recorder);
  }

  std::vector<double> newest;
  NewestTrail beforeLoop;
  std::size_t firstLoopStep = 0;  // the first step after the first loop closure
  int loops = 0;
  std::vector<std::string> listed;
  for (std::size_t s = 0; s < recorder.steps.size(); ++s) {
    const MapError error = mapError(*simulator, recorder.steps[s]);
    if (recorder.steps[s].size() >= 3) newest.push_back(error.newest);
    if (recorder.loopClosed[s]) ++loops;
    if (loops == 0) {
      beforeLoop.add(*simulator, odometry, recorder.steps[s]);
      firstLoopStep = s + 1;
    }
    if (s == 0) continue;
    const double move = largestMove(recorder.steps[s - 1], recorder.steps[s]);
    if (move <= kListedMove) continue;
    const bool loop = recorder.loopClosed[s] || recorder.loopClosed[s - 1];
    char line[160];
    std::snprintf(line,
                  sizeof(line),
                  "    step %3zu (%5.1f s)%s: key frames moved up to %.3f m, map %.4f -> %.4f m\n",
                  s,
                  recorder.steps[s].rbegin()->second.time,
                  loop ? ", loop closed" : "",
                  move,
                  mapError(*simulator, recorder.steps[s - 1]).rms,
                  error.rms);
    listed.push_back(line);
  }
  const MapState& final = recorder.steps.back();
  std::vector<double> keyFrameErrors;
  std::vector<double> odometryErrors;
  if (beforeLoop.times.size() >= 3) {
    keyFrameErrors = alignedDistances(beforeLoop.keyFrames, beforeLoop.truth);
    odometryErrors = alignedDistances(beforeLoop.odometry, beforeLoop.truth);
  }
  std::printf("%4llu  %9.4f  %9.4f  %5.2f  %5d  %4zu  %9.4f  %9.4f  %9.4f  %9.4f  %9.4f\n",
              static_cast<unsigned long long>(seed),
              *odometry.trajectoryError,
              *withSlam.trajectoryError,
              *withSlam.trajectoryError / *odometry.trajectoryError,
              loops,
              final.size(),
              mapError(*simulator, final).rms,
              odometryErrorAt(odometry, final),
              rms(newest),
              rms(keyFrameErrors),
              rms(odometryErrors));
  // The errors once past each of these times, seconds.
  constexpr double kSampleTimes[] = {20.0, 30.0, 40.0, 45.0, 50.0};
  // The outputs up to the last step before the first loop closure, and after it.
  std::vector<double> timesBefore;
  std::vector<double> timesAfter;
  for (const support::RunOutput& output : withSlam.outputs) {
    const bool before = !beforeLoop.times.empty() && output.time <= beforeLoop.times.back();
    (before ? timesBefore : timesAfter).push_back(output.time);
  }
  char outputs[160];
  std::snprintf(outputs,
                sizeof(outputs),
                "    outputs before the first loop %.4f m, after it %.4f m, against the odometry's "
                "%.4f m, %.4f m\n",
                support::trajectoryErrorAt(withSlam, timesBefore).value_or(0.0),
                support::trajectoryErrorAt(withSlam, timesAfter).value_or(0.0),
                support::trajectoryErrorAt(odometry, timesBefore).value_or(0.0),
                support::trajectoryErrorAt(odometry, timesAfter).value_or(0.0));
  std::fputs(outputs, stdout);
  // The same outputs judged fairly for a map that a loop corrects: after the first loop under the
  // alignment fitted before it, and each in the frame of the map it was given in (the odometry
  // under its one alignment over the whole run).
  const support::TimedTrack slamBefore = support::trackAt(withSlam, timesBefore);
  const support::TimedTrack slamAfter = support::trackAt(withSlam, timesAfter);
  const support::TimedTrack odometryBefore = support::trackAt(odometry, timesBefore);
  const support::TimedTrack odometryAfter = support::trackAt(odometry, timesAfter);
  if (slamBefore.times.size() >= 3 && odometryBefore.times.size() >= 3) {
    std::vector<double> allTimes = timesBefore;
    allTimes.insert(allTimes.end(), timesAfter.begin(), timesAfter.end());
    const support::TimedTrack odometryAll = support::trackAt(odometry, allTimes);
    const support::YawTranslation odometryAlignment =
        support::alignYawAndTranslation(odometryAll.estimate, odometryAll.truth);
    std::printf(
        "    after the first loop, aligned before it: outputs %.4f m, odometry %.4f m; in their "
        "map's frame: outputs %.4f m, %.4f m, odometry %.4f m, %.4f m\n",
        errorUnder(support::alignYawAndTranslation(slamBefore.estimate, slamBefore.truth),
                   slamAfter),
        errorUnder(support::alignYawAndTranslation(odometryBefore.estimate, odometryBefore.truth),
                   odometryAfter),
        errorInOwnMapFrame(*simulator, recorder.steps, slamBefore),
        errorInOwnMapFrame(*simulator, recorder.steps, slamAfter),
        errorUnder(odometryAlignment, odometryBefore),
        errorUnder(odometryAlignment, odometryAfter));
    std::vector<double> mapOffsets;
    std::vector<double> odometryOffsets;
    for (std::size_t s = firstLoopStep; s < recorder.steps.size(); ++s) {
      double mapOffset = 0.0;
      double odometryOffset = 0.0;
      if (revisitOffsets(*simulator,
                         odometry,
                         odometryAlignment,
                         recorder.steps[s],
                         mapOffset,
                         odometryOffset)) {
        mapOffsets.push_back(mapOffset);
        odometryOffsets.push_back(odometryOffset);
      }
    }
    std::printf(
        "    after the first loop, the newest key frame against the earlier lap's near it: %.4f m, "
        "the odometry %.4f m (%zu steps)\n",
        rms(mapOffsets),
        rms(odometryOffsets),
        mapOffsets.size());
  }
  std::string sampled = "    before the first loop, newest key frame / odometry:";
  std::size_t i = 0;
  for (const double sampleTime : kSampleTimes) {
    while (i < beforeLoop.times.size() && beforeLoop.times[i] < sampleTime) ++i;
    if (i >= keyFrameErrors.size()) break;
    char text[64];
    std::snprintf(text,
                  sizeof(text),
                  " %.1f s %.4f / %.4f",
                  beforeLoop.times[i],
                  keyFrameErrors[i],
                  odometryErrors[i]);
    sampled += text;
  }
  std::puts(sampled.c_str());
  for (const std::string& line : listed) std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> seeds;
  std::string settings;
  std::string trace;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--trace" && i + 1 < argc) {
      trace = argv[++i];
      continue;
    }
    const std::size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      settings += argument.substr(0, equals) + ": " + argument.substr(equals + 1) + "\n";
      continue;
    }
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(argument.c_str(), &end, 10);
    if (argument.empty() || *end != '\0') {
      std::fprintf(stderr,
                   "usage: slam_walk_error_bench [SEED ...] [key=value ...] [--trace DIR]\n");
      return 2;
    }
    seeds.push_back(seed);
  }
  if (seeds.empty()) seeds = {1, 2, 3};
  const odometry::Parameters parameters = slamParameters(settings);
  std::printf(
      "ATE after yaw and translation alignment, metres. map: the final map's key frames; "
      "odo@kf: the odometry at their times;\nnewest: each step's newest key frame in that "
      "step's map, which the outputs follow;\nnewest1, odo1: the newest key frame of each step "
      "before the first loop closure and the odometry at its time, each under one alignment\n"
      "to the truth (re-aligning every step hides a map that drifts away slowly).\n");
  std::printf(
      "seed  odometry       SLAM  ratio  loops   kfs        map     odo@kf     newest"
      "    newest1       odo1\n");
  for (const std::uint64_t seed : seeds) runSeed(seed, parameters, trace);
  return 0;
}
