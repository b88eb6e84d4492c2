#include "slam/map.hpp"
#include "slam/map_search.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::int32_t kKeyFrames = 200;
constexpr std::int32_t kPointsPerKeyFrame = 300;
// Key frame k sees the points of a window that moves by a fifth of its width from one key frame
// to the next: each point has about five observers, each key frame eight covisible ones.
constexpr std::int32_t kWindowStep = kPointsPerKeyFrame / 5;

std::unique_ptr<slam::Map> buildChain() {
  auto map = slam::Map::create();
  for (std::int32_t k = 1; k <= kKeyFrames; ++k) {
    map->addKeyFrame(k);
    if (k > 1) map->setPreviousKeyFrame(k, k - 1);
    for (std::int32_t i = 0; i < kPointsPerKeyFrame; ++i) {
      const std::int32_t m = 1 + (k - 1) * kWindowStep + i;
      if (!map->hasMapPoint(m, false)) map->addMapPoint(m);
      map->addObservation(k, m);
    }
  }
  return map;
}

// The local map of a key frame in the middle of a 200-key-frame chain, own points included, as
// the feature stage and debug publishing walk it.
void BM_MapSearchLocalMapPoints(benchmark::State& state) {
  const auto map = buildChain();
  const auto search = slam::MapSearch::create();
  const slam::KeyFrame& keyFrame = map->keyFrame(kKeyFrames / 2, false);
  std::int64_t reported = 0;
  for (auto _ : state) {
    reported = 0;
    search->forEachLocalMapPoint(
        *map, keyFrame, [&reported](std::int32_t) { ++reported; }, true, 1);
    benchmark::DoNotOptimize(reported);
  }
  state.counters["points"] = static_cast<double>(reported);
}
BENCHMARK(BM_MapSearchLocalMapPoints)->Unit(benchmark::kMicrosecond);

}  // namespace
