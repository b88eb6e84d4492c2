/*
 * Measures the cost of turning one tracking output into JSON text and, separately, the cost of
 * preparing the extras that go into it. Both benchmarks draw on the same fixed output and extras
 * values, so runs differ just in trail length and in whether extras are present. The first calls
 * prepare once, before its timed loop, and asJson then reads the stored text in each pass; the
 * second has prepare itself in the loop.
 */
#include "api/output_json.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

class BenchOutput : public quillmere::VioOutput {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override {
    throw std::out_of_range("no cameras");
  }
  std::string asJson() const override { return api::outputToJson(*this, jsonExtras); }

  // Stays empty unless prepare has filled it before asJson runs; asJson reads it and never builds
  // it.
  std::string jsonExtras;
};

// A tracking output with non-trivial numbers (shortest round-trip text is the costly part).
BenchOutput benchOutput(int trailLength) {
  BenchOutput output;
  output.status = quillmere::TrackingStatus::TRACKING;
  output.pose.time = 1234.567891;
  output.pose.position = {1.2345678, -2.3456789, 0.3456789};
  output.pose.orientation = {0.1825742, 0.3651484, 0.5477226, 0.7302967};
  output.velocity = {0.512345, -0.012345, 0.001234};
  output.angularVelocity = {0.01234, -0.2345, 0.03456};
  output.acceleration = {0.1234, 0.2345, -0.3456};
  // Newest first: item 0 equals the output's own pose, and with 20 items the last has time
  // 1232.667891 and x 0.2845678.
  for (int i = 0; i < trailLength; ++i) {
    quillmere::Pose pose = output.pose;
    pose.time -= 0.1 * i;
    pose.position.x -= 0.05 * i;
    output.poseTrail.push_back(pose);
  }
  return output;
}

api::OutputJsonExtrasValues benchExtras() {
  api::OutputJsonExtrasValues values;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // The divisions give mostly long decimals, such as 3.33e-5 at [0][0]. The matrices are not
      // symmetric, so they serve as number text and not as real covariances.
      values.positionCovariance[row][column] = 1e-4 * (row + 1) / (column + 3);
      values.velocityCovariance[row][column] = 1e-5 * (row + 2) / (column + 7);
    }
  }
  values.focalLength = 452.3f;
  values.travelledDistance = 123.456789;
  values.travelledDistanceXY = 120.123456;
  values.gyroscopeAdditiveMean = {0.00123, -0.00234, 0.00045};
  values.accelerometerAdditiveMean = {0.0123, 0.0234, -0.0345};
  values.accelerometerTransformMean = {1.00123, 0.99876, 1.00045};
  values.gyroscopeAdditiveVariance = {1.2e-7, 1.3e-7, 1.4e-7};
  values.accelerometerAdditiveVariance = {2.2e-5, 2.3e-5, 2.4e-5};
  values.accelerometerTransformVariance = {3.2e-6, 3.3e-6, 3.4e-6};
  return values;
}

// asJson of one output. Args: extras (0 without, 1 with), pose-trail length in the extras.
void BM_OutputToJson(benchmark::State& state) {
  const bool extras = state.range(0) != 0;
  const int trailLength = static_cast<int>(state.range(1));
  BenchOutput output = benchOutput(trailLength);
  if (extras) {
    // The flag follows the trail: Args {1, 0} prepare with it off and an empty trail, {1, 20} with
    // it on and 20 poses.
    api::createOutputJsonExtras(trailLength > 0)
        ->prepare(benchExtras(), output.poseTrail, output.jsonExtras);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = output.asJson();
    // The output does not change between passes, so the size from the last one stands for the run.
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OutputToJson)->Args({0, 0})->Args({1, 0})->Args({1, 20});

// The per-output preparation of the extras that asJson then merges. Arg: pose-trail length.
void BM_OutputJsonExtrasPrepare(benchmark::State& state) {
  const int trailLength = static_cast<int>(state.range(0));
  const BenchOutput output = benchOutput(trailLength);
  const auto extras = api::createOutputJsonExtras(trailLength > 0);
  const api::OutputJsonExtrasValues values = benchExtras();
  // Declared outside the loop, so after the first pass prepare receives a string that already
  // holds the previous result.
  std::string text;
  for (auto _ : state) {
    extras->prepare(values, output.poseTrail, text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_OutputJsonExtrasPrepare)->Arg(0)->Arg(20);

}  // namespace
