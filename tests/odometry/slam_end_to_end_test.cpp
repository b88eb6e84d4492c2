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

// Two runs of one seed give the same outputs bit for bit. The worker thread changes when the
// steps run, not what they compute; but the step rounds differently on the worker (the last
// bits of a few results), so there the outputs agree to far below a millimetre.
TEST(SlamEndToEnd, RepeatsForTheSameSeedWithAndWithoutTheWorkerThread) {
  sim::SimulatorSettings settings;
  settings.duration = 8.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const support::OdometryRun first = runWithSlam(*simulator, false);
  const support::OdometryRun second = runWithSlam(*simulator, false);
  const support::OdometryRun threaded = runWithSlam(*simulator, true);
  ASSERT_EQ(first.outputs.size(), second.outputs.size());
  ASSERT_EQ(first.outputs.size(), threaded.outputs.size());
  for (std::size_t i = 0; i < first.outputs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(first.outputs[i].position, second.outputs[i].position);
    ASSERT_EQ(first.outputs[i].orientation, second.outputs[i].orientation);
    ASSERT_EQ(first.outputs[i].status, threaded.outputs[i].status);
    ASSERT_LT((first.outputs[i].position - threaded.outputs[i].position).norm(), 1e-9);
  }
}

}  // namespace
}  // namespace odometry
