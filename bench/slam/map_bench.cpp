#include "slam/map.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr std::int32_t kKeyFrames = 200;
constexpr std::int32_t kObservationsPerKeyFrame = 500;  // 10^5 observations in all
// Key frame k observes points of the window starting at k x kWindowStep, so neighbours share
// points as a moving camera's key frames do (about 2.5 observers a point).
constexpr std::int32_t kWindowStep = 200;
constexpr std::int32_t kWindow = 1000;
// Map-point ids of a long session: they cross 65535, where the pair hash starts to alias.
constexpr std::int32_t kFirstMapPointId = 40000;

struct BenchMap {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;  // every (key frame, map point)
  std::int32_t nextMapPointId = 0;
};

BenchMap buildMap(std::uint32_t seed) {
  BenchMap bench;
  std::mt19937 random(seed);
  slam::Map& map = *bench.map;
  for (std::int32_t k = 1; k <= kKeyFrames; ++k) {
    map.addKeyFrame(k);
    if (k > 1) map.setPreviousKeyFrame(k, k - 1);
    std::vector<std::int32_t> window(kWindow);
    for (std::int32_t i = 0; i < kWindow; ++i) {
      window[i] = kFirstMapPointId + (k - 1) * kWindowStep + i;
    }
    std::shuffle(window.begin(), window.end(), random);
    window.resize(kObservationsPerKeyFrame);
    for (const std::int32_t m : window) {
      if (!map.hasMapPoint(m, false)) {
        map.addMapPoint(m);
        map.addDescriptor32(m, tracker::BinaryDescriptor32());
      }
      slam::Observation& observation = map.addObservation(k, m);
      observation.depth = 2.0f;
      observation.keyPoints.push_back({0, 0.1f, 0.2f});
      bench.pairs.emplace_back(k, m);
    }
  }
  bench.nextMapPointId = kFirstMapPointId + (kKeyFrames + 5) * kWindowStep + kWindow;
  std::shuffle(bench.pairs.begin(), bench.pairs.end(), random);
  return bench;
}

void BM_MapObservationLookup(benchmark::State& state) {
  const BenchMap bench = buildMap(1);
  const slam::Map& map = *bench.map;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& pair = bench.pairs[next];
    benchmark::DoNotOptimize(map.observation(pair.first, pair.second).depth);
    if (++next == bench.pairs.size()) next = 0;
  }
}
BENCHMARK(BM_MapObservationLookup)->Repetitions(5)->ReportAggregatesOnly(true);

// Adds 10^4 observations by the existing key frames (three per point) of map points made just
// before, as the key-frame creator does, to the benchmark map, rebuilt for each batch; time per
// observation.
void BM_MapAddObservation(benchmark::State& state) {
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchMap bench = buildMap(2);
    for (int i = 0; i < kBatch; i += 3) bench.map->addMapPoint(bench.nextMapPointId + i / 3);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(
          &bench.map->addObservation(1 + i % kKeyFrames, bench.nextMapPointId + i / 3));
    }
    state.PauseTiming();
    bench.map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MapAddObservation)->Unit(benchmark::kMillisecond)->Iterations(20);

// Walks the observations of every key frame in turn; time per observation.
void BM_MapWalkKeyFrameObservations(benchmark::State& state) {
  const BenchMap bench = buildMap(3);
  const slam::Map& map = *bench.map;
  std::int32_t keyFrame = 1;
  for (auto _ : state) {
    float sum = 0.0f;
    for (const slam::Observation& observation : map.keyFrameObservations(keyFrame)) {
      sum += observation.depth;
    }
    benchmark::DoNotOptimize(sum);
    keyFrame = keyFrame % kKeyFrames + 1;
  }
  state.SetItemsProcessed(state.iterations() * kObservationsPerKeyFrame);
}
BENCHMARK(BM_MapWalkKeyFrameObservations);

// Removes a newest key frame that observes `Arg` map points, half of them seen by it alone (they
// go with it), half also by the key frame before (detached), from the benchmark map.
void BM_MapRemoveKeyFrame(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  BenchMap bench = buildMap(4);
  slam::Map& map = *bench.map;
  constexpr std::int32_t kRemoved = kKeyFrames + 1;
  const slam::IdList shared = map.observedMapPointIds(kKeyFrames);
  for (auto _ : state) {
    state.PauseTiming();
    map.addKeyFrame(kRemoved);
    map.setPreviousKeyFrame(kRemoved, kKeyFrames);
    map.addVioConstraint(kKeyFrames, kRemoved).valid = 1;
    for (std::int32_t i = 0; i < count; ++i) {
      std::int32_t m;
      if (i % 2 == 0 && i / 2 < static_cast<std::int32_t>(shared.size())) {
        m = shared[i / 2];
      } else {
        m = bench.nextMapPointId + i;
        map.addMapPoint(m);
        map.addDescriptor32(m, tracker::BinaryDescriptor32());
      }
      map.addObservation(kRemoved, m).depth = 1.0f;
    }
    state.ResumeTiming();
    map.removeKeyFrame(kRemoved, false);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MapRemoveKeyFrame)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Commits a pending key frame with `Arg` new map points and as many observations of old ones;
// the key frame is removed again outside the timing.
void BM_MapCommitPendingKeyFrame(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  BenchMap bench = buildMap(5);
  slam::Map& map = *bench.map;
  constexpr std::int32_t kPending = kKeyFrames + 1;
  const slam::IdList old = map.observedMapPointIds(kKeyFrames);
  for (auto _ : state) {
    state.PauseTiming();
    map.beginKeyFrame(kPending);
    map.setPreviousKeyFrame(kPending, kKeyFrames);
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int32_t m = bench.nextMapPointId + i;
      map.addPendingMapPoint(m);
      map.addDescriptor32(m, tracker::BinaryDescriptor32());
      map.addObservation(kPending, m).depth = 1.0f;
      map.addObservation(kPending, old[i % old.size()]);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(&map.commitPendingKeyFrame());
    state.PauseTiming();
    map.removeKeyFrame(kPending, false);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MapCommitPendingKeyFrame)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
