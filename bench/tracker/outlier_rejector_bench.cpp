#include "codegen/parameters.hpp"
#include "tracker/outlier_rejector.hpp"
#include "tracker/synthetic_motion.hpp"
#include "tracker/tracker_input.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One frame set of the synthetic stereo rig moving and turning, with the default settings:
// stereo tracks by three-point absolute pose, mono tracks by the two-point and five-point RANSAC
// of each camera that has some (arguments: stereo tracks, mono tracks, cameras sharing them);
// 10 % outliers. Restoring the statuses (a copy of the track list) is timed too.
void BM_OutlierRejectorStereoAndMono(benchmark::State& state) {
  const int stereo = static_cast<int>(state.range(0));
  const int mono = static_cast<int>(state.range(1));
  const auto scene = synthetic::makeTwoMomentScene(
      synthetic::turnAndMove(), {stereo, {mono / 2, mono - mono / 2}, 0}, 0.1, 7);
  const std::vector<tracker::FramePairIndex> pairs = {{0, 1, 0, 0, 320, 240}};
  const odometry::Parameters parameters;
  const auto rejector = tracker::OutlierRejector::create(parameters.tracker);
  const std::vector<tracker::Feature> tracked = scene->currentFeatures;
  std::vector<tracker::Feature> current;
  for (auto _ : state) {
    current = tracked;
    rejector->process(scene->previousFeatures,
                      current,
                      scene->previousFrames,
                      scene->currentFrames,
                      pairs,
                      nullptr);
    benchmark::DoNotOptimize(current.data());
  }
  std::size_t rejected = 0;
  for (const tracker::Feature& feature : current) {
    rejected += feature.status[0] == tracker::Feature::Status::RANSAC ? 1 : 0;
  }
  state.counters["rejected"] = static_cast<double>(rejected);
}
BENCHMARK(BM_OutlierRejectorStereoAndMono)
    ->Args({150, 50, 1})
    ->Args({150, 50, 2})
    ->Args({0, 200, 1})
    ->Args({200, 0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
