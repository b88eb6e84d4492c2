// Monocular starts on the simulator's real-world variants, cut to their first seconds, where a
// wrong scale shows most: under way from the first frame, or after a short rest. The filter must
// report TRACKING with speeds near the truth and no impossible jumps. A stereo start in motion
// keeps its heading. And the camera time shift on the drone's smooth flight left near zero where
// the frames are on time.
// real_world_accuracy_bench --variant prints the whole recordings for many seeds.

#include "codegen/odometry_run_parameters.hpp"
#include "util/pose_math.hpp"

#include "support/default_parameters.hpp"
#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace odometry {
namespace {

constexpr int kRenderThreads = 2;
constexpr double kShiftRecordingSeconds = 12.0;
// The drone's weak rotation excitation tells the shift to about 10 ms; a runaway goes far beyond.
constexpr double kMaxShiftWithoutOffset = 0.015;  // seconds

struct Case {
  std::uint64_t seed;    // the simulator's and the engine's
  double duration;       // seconds of the recording that are run
  double maxErrorShare;  // of the path
};

void expectHealthyMonoStart(sim::RealWorldVariant variant, const Case& c) {
  SCOPED_TRACE(c.seed);
  sim::SimulatorSettings settings = sim::realWorldVariantSettings(variant, c.seed);
  settings.duration = c.duration;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryRunParameters>().rngSeed = static_cast<int>(c.seed);
  const support::OdometryRun run =
      support::runOdometry(*simulator, parameters.whole, 1, kRenderThreads);
  ASSERT_TRUE(run.firstTracking.has_value());
  ASSERT_TRUE(run.errorShare().has_value());
  std::printf(
      "%s seed %llu: first tracking %.2f s, error %.3f m (%.2f %% of %.1f m), "
      "%d diverged speeds, %d impossible jumps\n",
      sim::variantName(variant),
      static_cast<unsigned long long>(c.seed),
      *run.firstTracking,
      *run.trajectoryError,
      100.0 * *run.errorShare(),
      run.pathLength,
      run.divergedSpeeds,
      run.impossibleJumps);
  EXPECT_EQ(run.divergedSpeeds, 0);
  EXPECT_EQ(run.impossibleJumps, 0);
  EXPECT_LE(*run.errorShare(), c.maxErrorShare);
  EXPECT_GE(run.trackingShare, 0.95);
}

// Held near zero, the speed of a start in motion fits a scale far below the truth; seed 5 then
// diverges within its first seconds (10 speeds off, 7.5 % of the path).
TEST(RealWorldVariants, MonoStartInMotionFindsTheScale) {
  for (const Case& c : {Case{5, 8.0, 0.065}, Case{4, 4.0, 0.09}}) {
    expectHealthyMonoStart(sim::RealWorldVariant::MOVING_START, c);
  }
}

// On the vibrating drones (seeds 1 and 17) the camera still looks still while the climb begins:
// held at zero speed through it, seed 1 ends 19.7 % and seed 17 16.8 % off, both diverged.
TEST(RealWorldVariants, MonoStartAfterAShortRestFindsTheScale) {
  for (const Case& c :
       {Case{3, 8.0, 0.006}, Case{7, 8.0, 0.016}, Case{1, 8.0, 0.035}, Case{17, 8.0, 0.027}}) {
    expectHealthyMonoStart(sim::RealWorldVariant::SHORT_REST, c);
  }
}

// Nothing measures the heading, so a sound filter keeps the one it started with. Levelled with a
// heading variance, the stereo start of the module's seed 20 fixed its velocity in the first
// relative pose updates, and the next updates turned the whole state about the vertical to fit it:
// the heading error swung by 4.8 degrees in its first 1.5 s (0.15 degrees without), bending the
// path.
TEST(RealWorldVariants, StereoStartInMotionKeepsItsHeading) {
  constexpr std::uint64_t kSeed = 20;
  constexpr double kMaxHeadingSwing = 1.0;  // degrees
  sim::SimulatorSettings settings =
      sim::realWorldVariantSettings(sim::RealWorldVariant::MOVING_START, kSeed);
  settings.duration = 1.5;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryRunParameters>().rngSeed = static_cast<int>(kSeed);
  const support::OdometryRun run =
      support::runOdometry(*simulator, parameters.whole, 2, kRenderThreads);
  double lowest = INFINITY;
  double highest = -INFINITY;
  for (const support::RunOutput& output : run.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    // Both map IMU into world coordinates; their difference is a turn of the world.
    const Eigen::Matrix3d turn = util::quaternionToRotationMatrix(output.truth.orientation) *
                                 util::quaternionToRotationMatrix(output.orientation);
    const double heading = std::atan2(turn(1, 0), turn(0, 0)) * 180.0 / M_PI;
    lowest = std::min(lowest, heading);
    highest = std::max(highest, heading);
  }
  ASSERT_TRUE(run.firstTracking.has_value());
  std::printf("moving-start seed %llu stereo: heading error within %.2f .. %.2f degrees\n",
              static_cast<unsigned long long>(kSeed),
              lowest,
              highest);
  EXPECT_LE(highest - lowest, kMaxHeadingSwing);
}

// The first kShiftRecordingSeconds of a variant's seed, with the time shift at their end.
support::OdometryRun runShiftRecording(const sim::SimulatorSettings& variantSettings,
                                       std::uint64_t seed) {
  sim::SimulatorSettings settings = variantSettings;
  settings.duration = kShiftRecordingSeconds;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  support::ParameterRecord parameters;
  parameters.part<odometry::OdometryRunParameters>().rngSeed = static_cast<int>(seed);
  support::OdometryRun run = support::runOdometry(*simulator, parameters.whole, 1, kRenderThreads);
  EXPECT_TRUE(run.finalTimeShift.has_value());
  return run;
}

// The drone turns slowly and steadily, so its clock offset shows only weakly in the camera's
// rotation against the gyroscope; fitted to the tracks' residuals instead, the shift of a start
// in motion whose frames are on time ran to 47.6 ms on seed 3 and 48.0 on seed 5 (whole flights).
TEST(RealWorldVariants, DroneTimeShiftDoesNotRunAwayWithoutAnOffset) {
  for (const std::uint64_t seed : {3, 5}) {
    SCOPED_TRACE(seed);
    const support::OdometryRun run = runShiftRecording(
        sim::realWorldVariantSettings(sim::RealWorldVariant::MOVING_START, seed), seed);
    if (!run.finalTimeShift) continue;
    std::printf("moving-start seed %llu: time shift %.1f ms\n",
                static_cast<unsigned long long>(seed),
                1e3 * *run.finalTimeShift);
    EXPECT_LE(std::abs(*run.finalTimeShift), kMaxShiftWithoutOffset);
  }
}

}  // namespace
}  // namespace odometry
