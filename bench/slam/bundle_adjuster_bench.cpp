#include "codegen/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimizer/noise_parameters.hpp"

#include "support/synthetic_map.hpp"
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

// A ring of key frames a few metres from the walls, seen through two cameras, 0.5 px noise;
// key frames off by 2 cm and 0.5 degrees, points by 5 cm, as a map looks between adjustments.
// With `withDepth` a fifth of the observations carry a stereo depth, as from a stereo rig; the
// rest are mono, some seen by both cameras.
synthetic::MapSettings perturbedRing(bool withDepth) {
  synthetic::MapSettings settings;
  settings.stereoDepthFraction = withDepth ? 0.2 : 0.0;
  settings.twoCameraFraction = 0.3;
  settings.pixelNoise = 0.5;
  settings.keyFramePositionError = 0.02;
  settings.keyFrameRotationErrorDegrees = 0.5;
  settings.pointError = 0.05;
  return settings;
}

// Each iteration adjusts a fresh copy of `pristine`, made outside the timing.
template <typename Run>
void adjustCopies(benchmark::State& state, const slam::Map& pristine, Run run) {
  slam::OptimizationProblem whole;
  slam::OptimizationProblem::resolve(whole, pristine, nullptr);
  const auto map = slam::Map::create();
  for (auto _ : state) {
    state.PauseTiming();
    slam::OptimizationProblem::copyVariables(whole, pristine, *map);
    state.ResumeTiming();
    benchmark::DoNotOptimize(run(*map));
  }
}

std::size_t observationCount(const slam::Map& map) {
  std::size_t count = 0;
  for (const auto& [id, keyFrame] : map.keyFrames()) count += map.observedMapPointIds(id).size();
  return count;
}

// 10 free and 5 constant key frames of a 30-key-frame ring, about 400 observations a key frame
// and 3 a point; the window sees about 1.5k points.
void BM_BundleAdjusterLocal(benchmark::State& state) {
  synthetic::MapSettings settings = perturbedRing(state.range(0) != 0);
  settings.keyFrameCount = 30;
  settings.pointCount = 3700;
  settings.roomHalfWidth = 10.0;
  settings.ringRadius = 7.0;
  const synthetic::SyntheticMap ring = synthetic::makeSyntheticMap(settings);
  odometry::Parameters parameters;
  parameters.slam.localBAEnabled = true;
  const auto adjuster = slam::BundleAdjuster::create(
      parameters.slam,
      parameters.slam,
      parameters.slam,
      parameters.odometry.triangulationMaxDist,
      slam::NoiseParameters::fromParameters(parameters.odometry, parameters.slam));
  adjustCopies(
      state, *ring.map, [&](slam::Map& map) { return adjuster->localBundleAdjustment(map); });
  std::size_t points = 0;
  for (const auto& [id, point] : ring.map->mapPoints()) points += adjuster->hasPoint(id) ? 1 : 0;
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_BundleAdjusterLocal)->ArgName("depth")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 100 key frames and 10k points, about 500 observations a key frame and 5 a point, solved to
// convergence (at most 50 iterations) or for one or two: the difference of the last two is the
// cost of one iteration.
void BM_BundleAdjusterGlobal(benchmark::State& state) {
  synthetic::MapSettings settings = perturbedRing(state.range(1) != 0);
  settings.keyFrameCount = 100;
  settings.pointCount = 10000;
  settings.roomHalfWidth = 30.0;
  settings.ringRadius = 25.0;
  settings.focalLength = 500.0;
  settings.maxDistance = 20.0;
  const synthetic::SyntheticMap ring = synthetic::makeSyntheticMap(settings);
  odometry::Parameters parameters;
  parameters.slam.optimizerMaxIterations = static_cast<std::uint32_t>(state.range(0));
  const auto adjuster = slam::BundleAdjuster::create(
      parameters.slam,
      parameters.slam,
      parameters.slam,
      parameters.odometry.triangulationMaxDist,
      slam::NoiseParameters::fromParameters(parameters.odometry, parameters.slam));
  adjustCopies(
      state, *ring.map, [&](slam::Map& map) { return adjuster->globalBundleAdjustment(map); });
  state.counters["points"] = static_cast<double>(ring.map->mapPointCount());
  state.counters["observations"] = static_cast<double>(observationCount(*ring.map));
}
BENCHMARK(BM_BundleAdjusterGlobal)
    ->ArgNames({"iterations", "depth"})
    ->ArgsProduct({{1, 2, 50}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
