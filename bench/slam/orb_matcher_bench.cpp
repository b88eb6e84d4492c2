#include "codegen/parameters.hpp"
#include "slam/orb_matcher.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<slam::OrbPoint> randomPoints(std::size_t count, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<slam::OrbPoint> points(count);
  for (slam::OrbPoint& point : points) {
    point.descriptors.resize(1);
    for (std::uint8_t& value : point.descriptors[0].bytes)
      value = static_cast<std::uint8_t>(byte(rng));
  }
  return points;
}

// Two key frames' features against each other: Args are the point counts of both sides.
void BM_OrbMatcherMatchBruteForce(benchmark::State& state) {
  std::mt19937 rng(3);
  const auto train = randomPoints(static_cast<std::size_t>(state.range(0)), rng);
  const auto query = randomPoints(static_cast<std::size_t>(state.range(0)), rng);
  const odometry::SlamParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    matcher->matchBruteForce(train, query, matches);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_OrbMatcherMatchBruteForce)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
