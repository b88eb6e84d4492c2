#include "codegen/tracker_parameters.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/test_images.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>

namespace {

// One pyramid per frame at the default window (11) and levels (3), released before the next as
// the tracker does, so the pool and level buffers are reused. Args: width, height.
void BM_ImagePyramidBuilderBuild(benchmark::State& state) {
  cv::setNumThreads(1);
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const odometry::TrackerParameters parameters;
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const cv::Mat image = test_images::noiseTexture(width, height);
  for (auto _ : state) {
    const auto pyramid = builder->build(image);
    benchmark::DoNotOptimize(pyramid->getLevels().data());
  }
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_ImagePyramidBuilderBuild)->Args({640, 480})->Unit(benchmark::kMicrosecond);

}  // namespace
