// The odometry on the simulator's real-world flight (a drone taking off in a hall, with a real
// drone's sensors), two fixed seeds, mono and stereo: when the first tracking output comes, the
// trajectory error after aligning yaw and translation, and the speeds after 2 s of tracking.
// real_world_accuracy_bench prints the same figures for ten seeds.

#include "codegen/parameters.hpp"

#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace odometry {
namespace {

constexpr int kRenderThreads = 2;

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
  Parameters parameters;
  parameters.odometry.rngSeed = static_cast<int>(c.seed);
  const support::OdometryRun run =
      support::runOdometry(*simulator, parameters, cameraCount, kRenderThreads);
  ASSERT_TRUE(run.firstTracking.has_value());
  ASSERT_TRUE(run.errorShare().has_value());
  const double delay = *run.firstTracking - (cameraCount == 2 ? 0.0 : run.motionStart);
  std::printf("%s seed %llu: first tracking %.2f s, ATE %.3f m (%.3f %% of %.1f m), "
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

}  // namespace
}  // namespace odometry
