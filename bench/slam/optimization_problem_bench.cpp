#include "slam/map.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimization_problem_builder.hpp"

#include "support/synthetic_map.hpp"
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// 500 key frames along the walls of a large room, each seeing about 190 points from 5 m, as a
// long session's map; the chain of key frames 101 to 150 with the points they see is copied out,
// "solved" (moved by 2 cm, so that the gate lets the copy drag its points) and applied back, as
// the owners that solve on a working map do.
void BM_OptimizationProblemCopyAndApply(benchmark::State& state) {
  synthetic::MapSettings settings;
  settings.keyFrameCount = 500;
  settings.pointCount = 6000;
  settings.roomHalfWidth = 50.0;
  settings.ringRadius = 45.0;
  const synthetic::SyntheticMap ring = synthetic::makeSyntheticMap(settings);
  slam::Map& map = *ring.map;

  const auto builder = slam::OptimizationProblemBuilder::create();
  builder->reset(map);
  builder->addFixedCameras();
  for (std::int32_t id = 101; id <= 150; ++id) {
    builder->addKeyFrame(id);
    builder->addKeyFramePoints(id);
  }
  slam::OptimizationProblem problem;
  builder->exportProblem(problem);

  const auto working = slam::Map::create();
  slam::ApplyResultsOptions options;
  options.solvedMap = working.get();
  options.targetMap = &map;
  options.minTranslation = 0.01f;
  options.minRotationDegrees = 1.0f;
  options.rigid = true;
  std::vector<util::RigidPose> poses;
  std::size_t observations = 0;
  for (std::int32_t id = 101; id <= 150; ++id) {
    poses.push_back(map.keyFrame(id, false).pose);
    observations += map.observedMapPointIds(id).size();
  }

  for (auto _ : state) {
    slam::OptimizationProblem::copyVariables(problem, map, *working);
    for (auto& [id, keyFrame] : working->keyFrames()) keyFrame.pose.position.x() += 0.02;
    slam::OptimizationProblem::applyResults(problem, options);
    state.PauseTiming();
    for (std::int32_t id = 101; id <= 150; ++id) map.keyFrame(id, false).pose = poses[id - 101];
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(builder->pointCount());
  state.counters["observations"] = static_cast<double>(observations);
}
BENCHMARK(BM_OptimizationProblemCopyAndApply)->Unit(benchmark::kMicrosecond);

}  // namespace
