#include "codegen/parameters.hpp"
#include "slam/orb_extractor.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include "support/simulator.hpp"
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

// One key frame's extraction at 640 x 480, `maxKeypoints` 500 over 8 levels. Args: the picture,
// 0 the shapes scene (corners on outlines, as in most camera pictures), 1 a rendered view of the
// simulated room, whose texture has FAST corners nearly everywhere; then 1 for one thread, 0 for
// OpenCV's default (the levels run in parallel).
void BM_OrbExtractorExtract(benchmark::State& state) {
  const int threads = cv::getNumThreads();
  if (state.range(1) == 1) cv::setNumThreads(1);
  sim::SimulatorSettings settings;
  settings.duration = 4.0;
  const cv::Mat image = state.range(0) == 0
                            ? test_images::shapesScene(640, 480)
                            : sim::buildSimulator(settings)->renderImage(60, 0)->asMat().clone();
  const odometry::Parameters parameters;
  const auto extractor =
      slam::createOrbExtractor(image.cols, image.rows, parameters.tracker, parameters.slam);
  std::vector<slam::OrbPoint> points;
  for (auto _ : state) {
    extractor->extract(image, points);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
  cv::setNumThreads(threads);
}
BENCHMARK(BM_OrbExtractorExtract)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
