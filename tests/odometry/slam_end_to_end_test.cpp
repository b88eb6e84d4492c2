// The odometry with SLAM on the synthetic world: the walk's laps of the room close loops, and the
// outputs, in the map frame, stay as accurate as the odometry's own. On a shortened walk through
// the hall with pillars, with the real-world mode's sensors, coming back to its start closes a
// loop without costing accuracy; the map it saves lets another walk through the same hall
// localise in it and follow the truth in the map's frame.

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/slam.hpp"

#include "slam/engine/recording_sink.hpp"
#include "support/odometry_run.hpp"
#include "support/publisher_visualizer.hpp"
#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"
#include "support/temporary_directory.hpp"
#include "support/trajectory_error.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace odometry {
namespace {

constexpr int kRenderThreads = 2;

// Writes down what the SLAM engine does, but for the map contents of every step.
class StepSink final : public engine_test::RecordingSink {
 public:
  void addMapPoint(std::int32_t, const Eigen::Vector3d&, std::uint64_t) override {}
  void addPose(std::int32_t, const Eigen::Matrix4d&, std::uint64_t, double) override {}
  void addKeyFrameLink(std::int32_t, std::int32_t, int) override {}
};

using SinkVisualizer = support::PublisherVisualizer<StepSink>;

int loopsClosed(const StepSink& sink) {
  const std::string closed =
      "setLoopClosureState " + std::to_string(slam::DebugPublisher::kLoopClosed);
  return static_cast<int>(std::count(sink.calls.begin(), sink.calls.end(), closed));
}

// The stereo depths weighed as the simulated pair measures them, as the hall tour weighs them: at
// the default weight a depth counts as a disparity of the optimiser's 5-pixel key-point noise, adds
// almost nothing, and a loop's solve slides along the rotation-translation ambiguity of distant
// points (seed 1: the closure trades a 1.6 cm error along the walk for 3.7 cm sideways and 0.6
// degrees of heading, and SLAM ends at 1.3 times the odometry's error). The key frames' VIO prior
// holds them as closely as the walk's odometry keeps its positions (its error stays about 1 cm):
// at the default 2 cm they follow their map points' triangulation noise, and before any loop the
// key frames are off by 1.2 cm against the odometry's 1.1 cm and the outputs by 1.4 cm. The
// outputs follow every correction of the map: ignoring those up to 1 cm left them carrying one on
// a walk whose odometry stays within about 1 cm (seed 2: 1.15 times the odometry's error, 1.01
// when they follow).
Parameters slamParameters(bool slamThread) {
  Parameters parameters;
  parameters.slam.useSlam = true;
  parameters.slam.slamThread = slamThread;
  parameters.slam.optimizerDepthErrorScale = 0.1f;
  parameters.slam.vioPriorPositionSigma = 0.005f;
  parameters.odometry.slamMinUpdateDistanceMeters = 0.0;
  return parameters;
}

support::OdometryRun runWithSlam(const sim::Simulator& simulator,
                                 const Parameters& parameters,
                                 std::shared_ptr<SinkVisualizer> visualizer = nullptr) {
  support::RunHooks hooks;
  hooks.slamFactory = [](const Parameters& p) { return slam::Slam::create(p, nullptr); };
  hooks.visualizer = std::move(visualizer);
  return support::runOdometry(simulator, parameters, 2, kRenderThreads, hooks);
}

class SlamEndToEnd : public testsupport::TemporaryDirectoryTest {};

TEST_F(SlamEndToEnd, ClosesLoopsAndKeepsTheOutputsAccurate) {
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(sim::SimulatorSettings());
  const support::OdometryRun odometry =
      support::runOdometry(*simulator, Parameters(), 2, kRenderThreads);
  auto visualizer = std::make_shared<SinkVisualizer>();
  Parameters parameters = slamParameters(true);
  parameters.slam.mapPosesPath = path("walk-poses.jsonl");
  const support::OdometryRun threaded = runWithSlam(*simulator, parameters, visualizer);
  ASSERT_TRUE(odometry.trajectoryError && threaded.trajectoryError);
  std::printf("ATE without SLAM %.3f m, with SLAM %.3f m over %.1f m (%.2f %%)\n",
              *odometry.trajectoryError,
              *threaded.trajectoryError,
              threaded.pathLength,
              100.0 * *threaded.errorShare());

  EXPECT_GE(loopsClosed(visualizer->publisher), 1) << "no loop was closed";
  // The outputs are in the map frame, which SLAM moved away from the odometry's.
  EXPECT_GT((threaded.finalFilterPosition - threaded.outputs.back().position).norm(), 1e-3);
  EXPECT_LE(*threaded.errorShare(), 0.005);
  EXPECT_LE(*threaded.trajectoryError, 1.1 * *odometry.trajectoryError);
  EXPECT_GE(threaded.trackingShare, 0.95);

  // The final map's key frames are no worse than the odometry at their times, give or take 1 cm:
  // a loop closure must not bend the chain it corrects.
  std::vector<double> times;
  std::vector<Eigen::Vector3d> keyFrames;
  std::vector<Eigen::Vector3d> truth;
  for (const sim::TimedPosition& keyFrame : sim::readKeyFramePositions(path("walk-poses.jsonl"))) {
    times.push_back(keyFrame.time);
    keyFrames.push_back(keyFrame.position);
    truth.push_back(simulator->stateAt(keyFrame.time).position);
  }
  const std::optional<double> odometryAtKeyFrames = support::trajectoryErrorAt(odometry, times);
  ASSERT_TRUE(keyFrames.size() >= 3 && odometryAtKeyFrames);
  const double mapError = support::absoluteTrajectoryError(keyFrames, truth);
  std::printf("%zu key frames: map %.4f m, odometry at their times %.4f m\n",
              keyFrames.size(),
              mapError,
              *odometryAtKeyFrames);
  EXPECT_LE(mapError, *odometryAtKeyFrames + 0.01);
}

// Two runs of one seed give the same outputs bit for bit, and so does the worker thread: it
// changes when the steps run, not what they compute. The walk is long enough for the loop-closure
// verification to run, which draws random samples while the odometry's estimators draw theirs.
TEST_F(SlamEndToEnd, RepeatsForTheSameSeedWithAndWithoutTheWorkerThread) {
  sim::SimulatorSettings settings;
  settings.duration = 30.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const support::OdometryRun first = runWithSlam(*simulator, slamParameters(false));
  const support::OdometryRun second = runWithSlam(*simulator, slamParameters(false));
  auto visualizer = std::make_shared<SinkVisualizer>();
  const support::OdometryRun threaded = runWithSlam(*simulator, slamParameters(true), visualizer);
  const auto& calls = visualizer->publisher.calls;
  const std::string state = "setLoopClosureState ";
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.rfind(state, 0) == 0 &&
           std::stoi(call.substr(state.size())) >= slam::DebugPublisher::kTooFewReprojectionMatches;
  })) << "no loop candidate passed the first verification";
  ASSERT_EQ(first.outputs.size(), second.outputs.size());
  ASSERT_EQ(first.outputs.size(), threaded.outputs.size());
  for (std::size_t i = 0; i < first.outputs.size(); ++i) {
    SCOPED_TRACE(i);
    for (const support::OdometryRun* other : {&second, &threaded}) {
      ASSERT_EQ(first.outputs[i].status, other->outputs[i].status);
      ASSERT_EQ(first.outputs[i].position, other->outputs[i].position);
      ASSERT_EQ(first.outputs[i].orientation, other->outputs[i].orientation);
      ASSERT_EQ(first.outputs[i].velocity, other->outputs[i].velocity);
    }
  }
}

// The shortened hall tour: one lap and a bit, so that the walk passes its first metres again
// after about 49 s; and another walker's phases in the same hall, from rest.
constexpr std::uint64_t kHallSeed = 1;
constexpr double kHallTourSeconds = 58.0;
constexpr std::uint64_t kRevisitSeed = 101;
constexpr double kRevisitSeconds = 16.0;

// SLAM with the tour's settings and `extra`, as the benchmark and the demo give them to a session.
Parameters hallTourSlamParameters(const std::string& extra = "") {
  Parameters parameters;
  ParameterStore store;
  std::istringstream settings(sim::hallTourSlamSettings() + extra);
  store.loadYaml(settings);
  loadParameters(parameters, store);
  store.checkUnused();
  parameters.slam.useSlam = true;
  return parameters;
}

class SlamHallTour : public testsupport::TemporaryDirectoryTest {};

TEST_F(SlamHallTour, ClosesTheLoopStaysAccurateAndItsMapLocalisesAnotherWalk) {
  const std::unique_ptr<sim::Simulator> tour =
      sim::buildSimulator(sim::hallTourSettings(kHallSeed, kHallTourSeconds));
  const support::OdometryRun alone = support::runOdometry(*tour, Parameters(), 2, kRenderThreads);

  Parameters mapping = hallTourSlamParameters();
  mapping.slam.mapSavePath = path("hall.map");
  mapping.slam.mapPosesPath = path("hall-poses.jsonl");
  auto visualizer = std::make_shared<SinkVisualizer>();
  const support::OdometryRun withSlam = runWithSlam(*tour, mapping, visualizer);
  ASSERT_TRUE(alone.trajectoryError && withSlam.trajectoryError);
  std::printf("%.1f m walked: ATE without SLAM %.3f m (%.2f %%), with SLAM %.3f m (%.2f %%); "
              "%d loops closed\n",
              withSlam.pathLength,
              *alone.trajectoryError,
              100.0 * *alone.errorShare(),
              *withSlam.trajectoryError,
              100.0 * *withSlam.errorShare(),
              loopsClosed(visualizer->publisher));
  EXPECT_GE(loopsClosed(visualizer->publisher), 1) << "no loop closed on coming back to the start";
  // Over one lap the handheld device's odometry drifts by about 0.3 % (0.19 m) and the loop takes
  // a fifth of that away; its correction must not cost accuracy (with the stereo depths weighed
  // as disparities of the optimiser's 5-pixel key-point noise, loops slid along the
  // rotation-translation ambiguity of distant points, and SLAM ended at up to 1.5 times the
  // odometry's error).
  EXPECT_LE(*withSlam.trajectoryError, *alone.trajectoryError);
  EXPECT_LE(*withSlam.errorShare(), 0.0033);
  EXPECT_GE(withSlam.trackingShare, 0.95);
  ASSERT_TRUE(std::filesystem::is_regular_file(path("hall.map")));

  // The map's frame: the saved map's key frames aligned to the truth (the outputs before the
  // loop closure are in a frame of their own).
  std::vector<Eigen::Vector3d> keyFrames;
  std::vector<Eigen::Vector3d> truth;
  for (const sim::TimedPosition& keyFrame : sim::readKeyFramePositions(path("hall-poses.jsonl"))) {
    keyFrames.push_back(keyFrame.position);
    truth.push_back(tour->stateAt(keyFrame.time).position);
  }
  ASSERT_GE(keyFrames.size(), 3u);
  const support::YawTranslation mapToTruth = support::alignYawAndTranslation(keyFrames, truth);

  sim::SimulatorSettings revisitSettings = sim::hallTourSettings(kRevisitSeed, kRevisitSeconds);
  revisitSettings.textureSeed = kHallSeed;
  const std::unique_ptr<sim::Simulator> revisit = sim::buildSimulator(revisitSettings);
  const Parameters reuse = hallTourSlamParameters(sim::hallTourMapReuseSettings(path("hall.map")));
  const support::OdometryRun localised = runWithSlam(*revisit, reuse);
  // Localised: from the first output within 10 cm of the truth on, in the map's frame.
  std::optional<double> localisedAt;
  double worst = 0.0;
  int judged = 0;
  for (const support::RunOutput& output : localised.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    const double error = (mapToTruth.apply(output.position) - output.truth.position).norm();
    if (!localisedAt && error < 0.1) localisedAt = output.time;
    if (!localisedAt) continue;
    worst = std::max(worst, error);
    ++judged;
  }
  ASSERT_TRUE(localisedAt) << "never localised in the loaded map";
  std::printf("localised %.2f s after the start of motion; then %d outputs, worst error %.3f m\n",
              *localisedAt - localised.motionStart,
              judged,
              worst);
  // Key-frame candidates come every 0.4 s once the walker moves, and their results 0.6 s later.
  EXPECT_LE(*localisedAt - localised.motionStart, 2.0);
  // With the depths weighed as such disparities the worst error here was 16-17 cm.
  EXPECT_LE(worst, 0.15);
}

}  // namespace
}  // namespace odometry
