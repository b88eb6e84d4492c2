// The odometry on the simulator's real-world flight (a drone taking off in a hall, with a real
// drone's sensors), two fixed seeds, mono and stereo: when the first tracking output comes, the
// trajectory error after aligning yaw and translation, and the speeds after 2 s of tracking.
// real_world_accuracy_bench prints the same figures for ten seeds. And the time shift learnt on
// the handheld module's recording with an unknown camera time offset.

#include "codegen/odometry_run_parameters.hpp"

#include "support/default_parameters.hpp"
#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace odometry {
namespace {

constexpr int kRenderThreads = 2;
// How much of a time-offset recording runs, seconds.
constexpr double kOffsetRecordingSeconds = 10.0;
constexpr double kMaxTimeShiftError = 0.005;  // seconds

struct Case {
  std::uint64_t seed;  // the simulator's and the engine's
  // The first tracking output at most this long after the start of motion (mono) or the first
  // frame (stereo), seconds.
  double maxStartDelay;
  double maxErrorShare;  // of the path
  int maxSpeedsOff;      // tracking outputs with a speed more than 20 % off
};

void expectAccuracy(int cameraCount, const Case& c) {
  SCOPED_TRACE(c.seed);
  const std::unique_ptr<sim::Simulator> simulator =
      sim::buildSimulator(sim::realWorldSettings(c.seed, false));
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryRunParameters>().rngSeed = static_cast<int>(c.seed);
  const support::OdometryRun run =
      support::runOdometry(*simulator, parameters.whole, cameraCount, kRenderThreads);
  ASSERT_TRUE(run.firstTracking.has_value());
  ASSERT_TRUE(run.errorShare().has_value());
  const double delay = *run.firstTracking - (cameraCount == 2 ? 0.0 : run.motionStart);
  std::printf(
      "%s seed %llu: first tracking %.2f s, ATE %.3f m (%.3f %% of %.1f m), "
      "%d of %d speeds off by > 20 %%\n",
      cameraCount == 2 ? "stereo" : "mono",
      static_cast<unsigned long long>(c.seed),
      delay,
      *run.trajectoryError,
      100.0 * *run.errorShare(),
      run.pathLength,
      run.speedsOff,
      run.judgedSpeeds);
  EXPECT_LE(delay, c.maxStartDelay);
  EXPECT_LE(*run.errorShare(), c.maxErrorShare);
  EXPECT_LE(run.speedsOff, c.maxSpeedsOff);
  EXPECT_GE(run.trackingShare, 0.95);
}

TEST(RealWorldAccuracy, MonoFlightFromTheFloor) {
  for (const Case& c : {Case{1, 1.5, 0.0045, 0}, Case{2, 1.5, 0.0035, 0}}) {
    expectAccuracy(1, c);
  }
}

TEST(RealWorldAccuracy, StereoFlightFromTheFloor) {
  for (const Case& c : {Case{1, 1.5, 0.0026, 0}, Case{2, 1.5, 0.0016, 0}}) {
    expectAccuracy(2, c);
  }
}

// Frames stamped tens of milliseconds after the IMU time of the motion they show, which the
// calibration does not say: the handheld module's moving start learns the offset within 5 ms on
// the variant's first seconds at half its resolution. real_world_accuracy_bench --variant
// time-offset judges twenty seeds at the full length and resolution.
void expectTimeShiftLearnt(int cameraCount, std::uint64_t seed) {
  SCOPED_TRACE(seed);
  sim::SimulatorSettings settings =
      sim::realWorldVariantSettings(sim::RealWorldVariant::TIME_OFFSET, seed);
  settings.duration = kOffsetRecordingSeconds;
  settings.imageWidth /= 2;
  settings.imageHeight /= 2;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryRunParameters>().rngSeed = static_cast<int>(seed);
  const support::OdometryRun run =
      support::runOdometry(*simulator, parameters.whole, cameraCount, kRenderThreads);
  ASSERT_TRUE(run.finalTimeShift.has_value());
  const double truth = -settings.imuTimeOffset;
  std::printf("%s seed %llu: time shift %.1f ms, truth %.1f ms\n",
              cameraCount == 2 ? "stereo" : "mono",
              static_cast<unsigned long long>(seed),
              1e3 * *run.finalTimeShift,
              1e3 * truth);
  EXPECT_NEAR(*run.finalTimeShift, truth, kMaxTimeShiftError);
  EXPECT_GE(run.trackingShare, 0.95);
}

// Even seeds carry the module; frames 25.6 and 26.5 ms late.
TEST(RealWorldAccuracy, MonoLearnsAnUnknownCameraTimeOffset) {
  expectTimeShiftLearnt(1, 2);
}

TEST(RealWorldAccuracy, StereoLearnsAnUnknownCameraTimeOffset) {
  expectTimeShiftLearnt(2, 12);
}

}  // namespace
}  // namespace odometry
