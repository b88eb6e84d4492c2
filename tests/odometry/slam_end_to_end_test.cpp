// The odometry with SLAM on the synthetic world: the walk's laps of the room close loops, and the
// outputs, in the map frame, stay as accurate as the odometry's own.

#include "codegen/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/slam.hpp"
#include "tracker/debug_visualizer.hpp"

#include "slam/engine/recording_sink.hpp"
#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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

// Hands the SLAM engine the sink.
class SinkVisualizer final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  slam::DebugPublisher* getDebugPublisher() override { return &sink; }

  StepSink sink;
};

Parameters slamParameters(bool slamThread) {
  Parameters parameters;
  parameters.slam.useSlam = true;
  parameters.slam.slamThread = slamThread;
  parameters.odometry.slamMinUpdateDistanceMeters = 0.01;
  return parameters;
}

support::OdometryRun runWithSlam(const sim::Simulator& simulator,
                                 bool slamThread,
                                 std::shared_ptr<SinkVisualizer> visualizer = nullptr) {
  const Parameters parameters = slamParameters(slamThread);
  support::RunHooks hooks;
  hooks.slamFactory = [](const Parameters& p) { return slam::Slam::create(p, nullptr); };
  hooks.visualizer = std::move(visualizer);
  return support::runOdometry(simulator, parameters, 2, kRenderThreads, hooks);
}

TEST(SlamEndToEnd, ClosesLoopsAndKeepsTheOutputsAccurate) {
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(sim::SimulatorSettings());
  const support::OdometryRun odometry =
      support::runOdometry(*simulator, Parameters(), 2, kRenderThreads);
  auto visualizer = std::make_shared<SinkVisualizer>();
  const support::OdometryRun threaded = runWithSlam(*simulator, true, visualizer);
  ASSERT_TRUE(odometry.trajectoryError && threaded.trajectoryError);
  std::printf("ATE without SLAM %.3f m, with SLAM %.3f m over %.1f m (%.2f %%)\n",
              *odometry.trajectoryError,
              *threaded.trajectoryError,
              threaded.pathLength,
              100.0 * *threaded.errorShare());

  const auto& calls = visualizer->sink.calls;
  const std::string closed =
      "setLoopClosureState " + std::to_string(slam::DebugPublisher::kLoopClosed);
  EXPECT_NE(std::find(calls.begin(), calls.end(), closed), calls.end()) << "no loop was closed";
  // The outputs are in the map frame, which SLAM moved away from the odometry's.
  EXPECT_GT((threaded.finalFilterPosition - threaded.outputs.back().position).norm(), 1e-3);
  EXPECT_LE(*threaded.errorShare(), 0.005);
  EXPECT_LE(*threaded.trajectoryError, 1.1 * *odometry.trajectoryError);
  EXPECT_GE(threaded.trackingShare, 0.95);
}

// Two runs of one seed give the same outputs bit for bit, and so does the worker thread: it
// changes when the steps run, not what they compute. The walk is long enough for the loop-closure
// verification to run, which draws random samples while the odometry's estimators draw theirs.
TEST(SlamEndToEnd, RepeatsForTheSameSeedWithAndWithoutTheWorkerThread) {
  sim::SimulatorSettings settings;
  settings.duration = 30.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const support::OdometryRun first = runWithSlam(*simulator, false);
  const support::OdometryRun second = runWithSlam(*simulator, false);
  auto visualizer = std::make_shared<SinkVisualizer>();
  const support::OdometryRun threaded = runWithSlam(*simulator, true, visualizer);
  const auto& calls = visualizer->sink.calls;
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

}  // namespace
}  // namespace odometry
