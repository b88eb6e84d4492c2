// Starts on the simulator's real-world variants, cut to their first seconds, where a wrong scale
// or heading shows most: under way from the first frame, or after a short rest. The filter must
// report TRACKING with speeds near the truth and no impossible jumps. real_world_accuracy_bench
// --variant prints the whole recordings for many seeds, real_world_trace_bench one seed's errors
// over time.

#include "codegen/parameters.hpp"
#include "util/pose_math.hpp"

#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/simulator_variants.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace odometry {
namespace {

constexpr int kRenderThreads = 2;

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
  Parameters parameters;
  parameters.odometry.rngSeed = static_cast<int>(c.seed);
  const support::OdometryRun run = support::runOdometry(*simulator, parameters, 1, kRenderThreads);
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

TEST(RealWorldVariants, MonoStartAfterAShortRestFindsTheScale) {
  for (const Case& c : {Case{3, 8.0, 0.006}, Case{7, 8.0, 0.016}}) {
    expectHealthyMonoStart(sim::RealWorldVariant::SHORT_REST, c);
  }
}

// The turn about the vertical (degrees) that takes the filter's world onto the true one at
// `output`.
double worldHeading(const support::RunOutput& output) {
  // The filter's R(q) maps world vectors into the IMU frame, the truth's IMU vectors into the
  // world.
  const Eigen::Matrix3d turn = util::quaternionToRotationMatrix(output.truth.orientation) *
                               util::quaternionToRotationMatrix(output.orientation);
  return std::atan2(turn(1, 0), turn(0, 0)) * 180.0 / M_PI;
}

// The heading is what no sensor observes: a start that let updates turn the world about the
// vertical swung it by 3 degrees within a second of the first tracking output on the handheld
// module (seed 20), bending the path (now 0.1 degrees).
TEST(RealWorldVariants, StereoStartInMotionKeepsTheHeading) {
  sim::SimulatorSettings settings =
      sim::realWorldVariantSettings(sim::RealWorldVariant::MOVING_START, 20);
  settings.duration = 1.5;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  Parameters parameters;
  parameters.odometry.rngSeed = 20;
  const support::OdometryRun run = support::runOdometry(*simulator, parameters, 2, kRenderThreads);
  std::optional<double> firstHeading;
  double worstSwing = 0.0;
  for (const support::RunOutput& output : run.outputs) {
    if (output.status != support::kTrackingStatus) continue;
    const double heading = worldHeading(output);
    if (!firstHeading) firstHeading = heading;
    worstSwing = std::max(worstSwing, std::abs(heading - *firstHeading));
  }
  ASSERT_TRUE(firstHeading.has_value());
  std::printf("heading swing %.2f degrees\n", worstSwing);
  EXPECT_LT(worstSwing, 1.5);
}

}  // namespace
}  // namespace odometry
