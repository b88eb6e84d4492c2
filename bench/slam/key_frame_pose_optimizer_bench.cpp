/*
 * Times the pose optimization of one pending key frame in a small synthetic map, restarting from
 * the same displaced pose in each iteration.
 */
#include "codegen/parameters.hpp"
#include "slam/key_frame_pose_optimizer.hpp"
#include "slam/map.hpp"
#include "slam/optimizer/noise_parameters.hpp"

#include "support/synthetic_map.hpp"
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

namespace {

// A pending key frame seeing `state.range(0)` wall points that its predecessor sees too, 0.5 px
// noise, started 10 cm and 2 degrees off its true pose at each iteration.
void BM_KeyFramePoseOptimizerOptimize(benchmark::State& state) {
  synthetic::MapSettings settings;
  settings.keyFrameCount = 2;
  // A fiftieth of a turn keeps the two key frames close together, so they can share wall points.
  settings.ringTurns = 0.02;
  settings.pointCount = 1000;
  settings.twoCameras = false;
  settings.pixelNoise = 0.5;
  synthetic::SyntheticMap world = synthetic::makeSyntheticMap(settings);
  slam::KeyFrame& pending =
      synthetic::beginKeyFrameLike(world, 2, static_cast<int>(state.range(0)));
  util::RigidPose start = pending.pose;
  // The shift has length sqrt(0.06² + 0.08²) = 0.1 m. The axis (1, 2, 2) / 3 has unit length, as
  // AngleAxis requires, and 0.035 rad is about 2 degrees.
  start.position += Eigen::Vector3d(0.06, -0.08, 0.0);
  start.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.035, Eigen::Vector3d(1, 2, 2) / 3.0)) *
                      start.orientation;

  const odometry::Parameters parameters;
  const auto optimizer = slam::KeyFramePoseOptimizer::create(
      parameters.slam, parameters.slam, parameters.slam, slam::NoiseParameters::defaults());
  for (auto _ : state) {
    // Without this reset, a run could start from the pose the previous one had already refined.
    pending.pose = start;
    benchmark::DoNotOptimize(optimizer->optimize(*world.map, pending, false));
  }
  state.counters["points"] = static_cast<double>(world.map->observedMapPointIds(pending.id).size());
}
BENCHMARK(BM_KeyFramePoseOptimizerOptimize)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
