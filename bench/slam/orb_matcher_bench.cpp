/*
 * Times two ways of matching binary descriptors: two feature sets directly against each other, and
 * the points a key frame observes against candidates looked up in a map. Descriptors are random
 * bytes from fixed seeds, so the input repeats between runs but holds no planted true pairs.
 * Inputs, matcher and map are built before the timed loop, and one `matches` vector serves all
 * iterations.
 */
#include "codegen/slam_parameters.hpp"
#include "slam/map.hpp"
#include "slam/orb_matcher.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<slam::OrbPoint> randomPoints(std::size_t count, std::mt19937& rng) {
  // Draws int and narrows afterwards, because the standard does not allow uint8_t as this
  // distribution's type.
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
  // Continues the same generator, so the query descriptors differ from the train ones; a fresh
  // engine with the same seed would make both sides identical.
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

// Loop-closure matching: the points a key frame observes against candidate points of earlier key
// frames, one 32-byte descriptor each. Args: observed points, candidates.
void BM_OrbMatcherMatchWithMap(benchmark::State& state) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  const auto observed = static_cast<std::int32_t>(state.range(0));
  const auto candidateCount = static_cast<std::int32_t>(state.range(1));
  std::vector<std::int32_t> candidates;
  // Ids below `observed` become the key frame's observations and the rest candidates, so no point
  // is on both sides. With Args 300 and 5000, ids 0 to 299 are observed and 300 to 5299 are
  // candidates.
  for (std::int32_t id = 0; id < observed + candidateCount; ++id) {
    map->addMapPoint(id);
    tracker::BinaryDescriptor32 record;
    for (std::uint8_t& value : record.bytes) value = static_cast<std::uint8_t>(byte(rng));
    map->addDescriptor32(id, record);
    if (id < observed) {
      map->addObservation(1, id);
    } else {
      candidates.push_back(id);
    }
  }
  const odometry::SlamParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    matcher->matchWithMap(*map, 1, candidates, matches);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_OrbMatcherMatchWithMap)->Args({300, 5000})->Unit(benchmark::kMicrosecond);

}  // namespace
