#include "codegen/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_point_culling.hpp"
#include "tracker/binary_descriptor.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

namespace {

constexpr std::int32_t kPointsPerKeyFrame = 300;
// Each key frame sees the points of a window a fifth of which is new.
constexpr std::int32_t kWindowStep = kPointsPerKeyFrame / 5;

// Appends key frame `k` after k - 1; every third of its new points gets a descriptor (a feature
// point), the others are odometry-track points.
void addKeyFrame(slam::Map& map, std::int32_t k) {
  slam::KeyFrame& keyFrame = map.addKeyFrame(k);
  keyFrame.previous = map.findKeyFrame(k - 1, false);
  for (std::int32_t i = 0; i < kPointsPerKeyFrame; ++i) {
    const std::int32_t m = 1 + (k - 1) * kWindowStep + i;
    if (!map.hasMapPoint(m, false)) {
      map.addMapPoint(m);
      if (m % 3 == 0) map.addDescriptor32(m, tracker::BinaryDescriptor32());
    }
    map.addObservation(k, m);
  }
}

// The steady state of a long run over 200 key frames: each new key frame (added outside the
// timing) makes cull examine the fourth newest key frame and, with `maxMapSize` (Arg) 200, drop
// the oldest; with 0 the map grows and only the examination is timed.
void BM_MapPointCullingCull(benchmark::State& state) {
  odometry::Parameters parameters;
  parameters.slam.maxMapSize = static_cast<std::uint32_t>(state.range(0));
  auto map = slam::Map::create();
  std::int32_t next = 1;
  for (; next <= 200; ++next) addKeyFrame(*map, next);
  const auto culling = slam::MapPointCulling::create(parameters.slam);
  for (auto _ : state) {
    state.PauseTiming();
    addKeyFrame(*map, next++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(culling->cull(*map));
  }
}
BENCHMARK(BM_MapPointCullingCull)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

// Turns a map of 200 key frames and 20k map points.
void BM_RotateMapToOdometry(benchmark::State& state) {
  auto map = slam::Map::create();
  std::mt19937 random(5);
  std::normal_distribution<double> normal;
  for (std::int32_t k = 1; k <= 200; ++k) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(k);
    keyFrame.pose.position = Eigen::Vector3d(normal(random), normal(random), normal(random));
    keyFrame.vioPose.orientation =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitZ()));
  }
  for (std::int32_t m = 1; m <= 20000; ++m) {
    map->addMapPoint(m).position = Eigen::Vector3d(normal(random), normal(random), normal(random));
  }
  for (auto _ : state) benchmark::DoNotOptimize(slam::rotateMapToOdometry(*map));
}
BENCHMARK(BM_RotateMapToOdometry)->Unit(benchmark::kMicrosecond);

}  // namespace
