// The whole odometry on the synthetic world: rendered images through the real tracker, the filter
// and the back end, driven by the pipeline as a session drives it.

#include "codegen/parameters.hpp"
#include "odometry/odometry_pipeline.hpp"
#include "odometry/output.hpp"

#include "support/simulator.hpp"
#include "support/simulator_frames.hpp"
#include "support/trajectory_error.hpp"
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

namespace odometry {
namespace {

// Outputs of the first second (the device rests, the filter settles) are not judged.
constexpr double kSettleSeconds = 1.0;
// Internal status of a tracking output.
constexpr int kTracking = 2;

struct FrameOutput {
  double time;
  int status;
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
};

// Feeds the simulator's IMU samples and rendered frames (both cameras, or the first alone) in
// time order and collects the frame outputs. `parameters` are the defaults plus what the run
// changes; the calibration comes from the simulator.
std::vector<FrameOutput> runOdometry(const sim::Simulator& simulator,
                                     Parameters parameters,
                                     int cameraCount) {
  parameters.tracker.useStereo = cameraCount == 2;
  // Inline processing: the run is the same however fast the machine is.
  parameters.odometry.vioThread = false;
  support::SimulatorFrames frames(simulator, parameters, cameraCount);

  std::vector<FrameOutput> outputs;
  std::unique_ptr<VioPipeline> pipeline = VioPipeline::create(
      parameters,
      [&outputs](const Output& output) {
        outputs.push_back({output.time, output.status, output.position, output.orientation});
      },
      nullptr);

  std::size_t nextFrame = 0;
  for (const sim::ImuSample& imu : simulator.imuSamples()) {
    while (nextFrame < simulator.frameCount() && simulator.frameTime(nextFrame) <= imu.time) {
      pipeline->addFrameSet(frames.frameSet(nextFrame));
      ++nextFrame;
    }
    pipeline->addGyro(imu.gyro, imu.time);
    pipeline->addAcc(imu.acc, imu.time);
  }
  pipeline.reset();
  return outputs;
}

struct Accuracy {
  double trajectoryError;  // metres, after yaw and translation alignment
  double trackingFraction;
};

Accuracy judge(const sim::Simulator& simulator, const std::vector<FrameOutput>& outputs) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  int tracking = 0;
  for (const FrameOutput& output : outputs) {
    if (output.time < kSettleSeconds) continue;
    estimate.push_back(output.position);
    truth.push_back(simulator.stateAt(output.time).position);
    if (output.status == kTracking) ++tracking;
  }
  EXPECT_GT(estimate.size(), simulator.frameCount() * 9 / 10);
  if (estimate.empty()) return {1e9, 0.0};
  return {support::absoluteTrajectoryError(estimate, truth),
          double(tracking) / double(estimate.size())};
}

sim::SimulatorSettings scene(double duration) {
  sim::SimulatorSettings settings;
  settings.duration = duration;
  return settings;
}

// The IMU alone, for the baseline: same walk and IMU samples, images too small to matter.
double imuOnlyError(const sim::SimulatorSettings& settings) {
  sim::SimulatorSettings small = settings;
  small.imageWidth = 64;
  small.imageHeight = 48;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(small);
  Parameters parameters;
  parameters.odometry.visualUpdateEnabled = false;
  // Such a filter never leaves initialisation: report it anyway, and do not restart it.
  parameters.odometry.outputOnAllFrames = true;
  parameters.odometry.resetUntilInitSucceeds = false;
  return judge(*simulator, runOdometry(*simulator, parameters, 1)).trajectoryError;
}

TEST(OdometryEndToEnd, TracksTheWalkWithStereoAndMono) {
  struct Case {
    const char* name;
    int cameraCount;
    double maxErrorPerDistance;
  };
  const sim::SimulatorSettings settings = scene(30.0);
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const double distance = simulator->travelledDistance();
  const double imuOnly = imuOnlyError(settings);
  for (const Case& c : {Case{"stereo", 2, 0.005}, Case{"mono", 1, 0.02}}) {
    SCOPED_TRACE(c.name);
    const Accuracy accuracy =
        judge(*simulator, runOdometry(*simulator, Parameters(), c.cameraCount));
    std::printf("%s: ATE %.3f m over %.1f m (%.2f %%), IMU only %.3f m, tracking %.1f %%\n",
                c.name,
                accuracy.trajectoryError,
                distance,
                100.0 * accuracy.trajectoryError / distance,
                imuOnly,
                100.0 * accuracy.trackingFraction);
    EXPECT_LE(accuracy.trajectoryError, c.maxErrorPerDistance * distance);
    EXPECT_LE(10.0 * accuracy.trajectoryError, imuOnly);
    EXPECT_GE(accuracy.trackingFraction, 0.95);
  }
}

TEST(OdometryEndToEnd, RepeatsBitForBitForTheSameSeed) {
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(scene(6.0));
  const std::vector<FrameOutput> first = runOdometry(*simulator, Parameters(), 2);
  const std::vector<FrameOutput> second = runOdometry(*simulator, Parameters(), 2);
  ASSERT_EQ(first.size(), second.size());
  ASSERT_FALSE(first.empty());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].time, second[i].time);
    EXPECT_EQ(first[i].status, second[i].status);
    EXPECT_EQ(first[i].position, second[i].position);
    EXPECT_EQ(first[i].orientation, second[i].orientation);
  }
}

}  // namespace
}  // namespace odometry
