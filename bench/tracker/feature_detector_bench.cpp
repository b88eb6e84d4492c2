#include "codegen/tracker_parameters.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>
#include <random>
#include <vector>

namespace {

// FAST detection on a 640 x 480 picture around 200 existing tracks at random places, thinned to
// `maxTracks` (200). Args: the exclusion radius (9 is the tracker's after a while with a full
// track list, 32 its starting radius at this size) and the picture: 0 the shapes scene, 1 the
// noise texture, a worst case with a FAST corner at every third pixel.
void BM_FastDetectorDetect(benchmark::State& state) {
  cv::setNumThreads(1);
  const odometry::TrackerParameters parameters;
  const auto detector = tracker::createFastDetector(640, 480, parameters, nullptr, 0);
  const auto image =
      util::Bitmap::fromOpenCV(state.range(1) == 0 ? test_images::shapesScene(640, 480)
                                                   : test_images::noiseTexture(640, 480));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> x(0.0f, 640.0f);
  std::uniform_real_distribution<float> y(0.0f, 480.0f);
  std::vector<cv::Point2f> existing;
  for (int i = 0; i < 200; ++i) {
    existing.emplace_back(x(rng), y(rng));
  }
  const int radius = static_cast<int>(state.range(0));
  std::vector<cv::Point2f> corners;
  for (auto _ : state) {
    detector->detect(*image, corners, existing, radius, nullptr);
    benchmark::DoNotOptimize(corners.data());
  }
  state.counters["corners"] = static_cast<double>(corners.size());
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_FastDetectorDetect)
    ->Args({9, 0})
    ->Args({32, 0})
    ->Args({9, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
