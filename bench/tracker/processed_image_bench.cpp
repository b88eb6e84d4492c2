#include "codegen/parameters.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/processed_image.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

// The duplicate-frame test of two 640 x 480 processed images whose pyramids are built (tracking
// builds them anyway). Arg 0: the same picture in two images, the slowest case, which compares
// both the coarse and the full-resolution levels; 1: a picture moved by a pixel, told apart at
// the coarse level.
void BM_ProcessedImageDiffersFrom(benchmark::State& state) {
  cv::setNumThreads(1);
  const odometry::Parameters parameters;
  const auto processor = tracker::ImageProcessor::create(parameters);
  const auto camera = test_images::pinhole(640, 480, 500.0);
  const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  const double shift = static_cast<double>(state.range(0));
  const auto first = processor->createImage(
      *util::Bitmap::fromOpenCV(test_images::noiseTexture(640, 480)), camera, 0, transforms);
  const auto second = processor->createImage(
      *util::Bitmap::fromOpenCV(test_images::noiseTexture(640, 480, shift, 0.0)),
      camera,
      0,
      transforms);
  const bool differ = second->differsFrom(*first);
  for (auto _ : state) {
    benchmark::DoNotOptimize(second->differsFrom(*first));
  }
  state.counters["differ"] = differ;
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_ProcessedImageDiffersFrom)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
