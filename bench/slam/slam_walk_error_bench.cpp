// Where the SLAM outputs' error on the simulator's walk comes from: for each seed, the odometry
// alone and the odometry with SLAM (inline, as the end-to-end test runs it), then the key frames of
// the map against the truth after every SLAM step. A step whose key frames moved by more than a
// centimetre (a loop closure, a map-wide correction) is listed with the map's error before and
// after it. The newest key frame of every step is also judged under one alignment, the odometry's
// to the truth over the whole run, until the first loop closure: re-aligning each step hides a map
// that drifts away slowly.
//
//   slam_walk_error_bench [SEED ...] [key=value ...]
//
// Seeds default to 1 2 3; key=value pairs are parameter settings for the run with SLAM (on top of
// the test's: useSlam, slamMinUpdateDistanceMeters 0.01, optimizerDepthErrorScale 0.1).

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/slam.hpp"

#include "slam/engine/recording_sink.hpp"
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
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // IMU in the map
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
    steps.back()[id] = {time, (pose * imuToCamera_).topRightCorner<3, 1>()};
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

// The map's key frames against the truth at their times, after aligning yaw and translation.
struct MapError {
  double rms = 0.0;
  double newest = 0.0;  // the newest key frame's error
};

MapError mapError(const sim::Simulator& simulator, const MapState& state) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  const KeyFrameState* newest = nullptr;
  for (const auto& [id, keyFrame] : state) {
    estimate.push_back(keyFrame.position);
    truth.push_back(simulator.stateAt(keyFrame.time).position);
    if (newest == nullptr || keyFrame.time > newest->time) newest = &keyFrame;
  }
  MapError error;
  if (estimate.size() < 3) return error;
  const support::YawTranslation alignment = support::alignYawAndTranslation(estimate, truth);
  std::vector<double> distances;
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    distances.push_back((alignment.apply(estimate[i]) - truth[i]).norm());
  }
  error.rms = rms(distances);
  error.newest =
      (alignment.apply(newest->position) - simulator.stateAt(newest->time).position).norm();
  return error;
}

// The odometry's tracking output at `time`, none without one (outputs come at every frame time).
const support::RunOutput* outputAt(const support::OdometryRun& odometry, double time) {
  constexpr double kSameTime = 1e-6;
  const auto found = std::lower_bound(
      odometry.outputs.begin(),
      odometry.outputs.end(),
      time - kSameTime,
      [](const support::RunOutput& output, double t) { return output.time < t; });
  if (found == odometry.outputs.end() || found->time > time + kSameTime ||
      found->status != support::kTrackingStatus) {
    return nullptr;
  }
  return &*found;
}

// The odometry's yaw and translation onto the truth over all its tracking outputs.
support::YawTranslation odometryAlignment(const support::OdometryRun& odometry) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  for (const support::RunOutput& output : odometry.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    estimate.push_back(output.position);
    truth.push_back(output.truth.position);
  }
  return support::alignYawAndTranslation(estimate, truth);
}

// The newest key frame of a step and the odometry at its time, both under one fixed alignment.
struct FixedNewest {
  double time = 0.0;
  double keyFrame = 0.0;
  double odometry = 0.0;
};

std::optional<FixedNewest> fixedNewest(const sim::Simulator& simulator,
                                       const support::OdometryRun& odometry,
                                       const support::YawTranslation& alignment,
                                       const MapState& state) {
  if (state.empty()) return std::nullopt;
  const KeyFrameState* newest = &state.begin()->second;
  for (const auto& [id, keyFrame] : state) {
    if (keyFrame.time > newest->time) newest = &keyFrame;
  }
  const support::RunOutput* output = outputAt(odometry, newest->time);
  if (output == nullptr) return std::nullopt;
  const Eigen::Vector3d truth = simulator.stateAt(newest->time).position;
  return FixedNewest{newest->time,
                     (alignment.apply(newest->position) - truth).norm(),
                     (alignment.apply(output->position) - output->truth.position).norm()};
}

// The odometry's error at the key frames' times (outputs come at every frame time).
double odometryErrorAt(const support::OdometryRun& odometry, const MapState& state) {
  std::vector<double> times;
  for (const auto& [id, keyFrame] : state) times.push_back(keyFrame.time);
  return support::trajectoryErrorAt(odometry, times).value_or(0.0);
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
    parameters.odometry.slamMinUpdateDistanceMeters = 0.01;
  }
  if (settings.find("optimizerDepthErrorScale") == std::string::npos) {
    parameters.slam.optimizerDepthErrorScale = 0.1f;
  }
  return parameters;
}

void runSeed(std::uint64_t seed, const odometry::Parameters& parameters) {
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

  const support::YawTranslation alignment = odometryAlignment(odometry);
  std::vector<double> newest;
  std::vector<double> fixedKeyFrame;
  std::vector<double> fixedOdometry;
  // The fixed-alignment errors once past each of these times, seconds.
  const std::vector<double> sampleTimes = {20.0, 30.0, 40.0, 45.0, 50.0};
  std::vector<FixedNewest> samples;
  int loops = 0;
  std::vector<std::string> listed;
  for (std::size_t s = 0; s < recorder.steps.size(); ++s) {
    const MapError error = mapError(*simulator, recorder.steps[s]);
    if (recorder.steps[s].size() >= 3) newest.push_back(error.newest);
    if (recorder.loopClosed[s]) ++loops;
    const auto fixed =
        loops == 0 ? fixedNewest(*simulator, odometry, alignment, recorder.steps[s]) : std::nullopt;
    if (fixed) {
      fixedKeyFrame.push_back(fixed->keyFrame);
      fixedOdometry.push_back(fixed->odometry);
      if (samples.size() < sampleTimes.size() && fixed->time >= sampleTimes[samples.size()]) {
        samples.push_back(*fixed);
      }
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
              rms(fixedKeyFrame),
              rms(fixedOdometry));
  std::string sampled = "    fixed alignment, newest key frame / odometry:";
  for (const FixedNewest& sample : samples) {
    char text[64];
    std::snprintf(
        text, sizeof(text), " %.1f s %.4f / %.4f", sample.time, sample.keyFrame, sample.odometry);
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
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      settings += argument.substr(0, equals) + ": " + argument.substr(equals + 1) + "\n";
      continue;
    }
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(argument.c_str(), &end, 10);
    if (argument.empty() || *end != '\0') {
      std::fprintf(stderr, "usage: slam_walk_error_bench [SEED ...] [key=value ...]\n");
      return 2;
    }
    seeds.push_back(seed);
  }
  if (seeds.empty()) seeds = {1, 2, 3};
  const odometry::Parameters parameters = slamParameters(settings);
  std::printf("ATE after yaw and translation alignment, metres. map: the final map's key frames; "
              "odo@kf: the odometry at their times;\nnewest: each step's newest key frame in that "
              "step's map, which the outputs follow;\nnewest1, odo1: the newest key frame and the "
              "odometry at its time, the steps before the first loop closure under the odometry's one\n"
              "alignment to the truth.\n");
  std::printf("seed  odometry       SLAM  ratio  loops   kfs        map     odo@kf     newest"
              "    newest1       odo1\n");
  for (const std::uint64_t seed : seeds) runSeed(seed, parameters);
  return 0;
}
