#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/pretracked_features.hpp"
#include "tracker/pretracked_image_factory.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_image.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// What the image feature tracker does with one pre-tracked mono frame: make its image from the
// feature list, continue the previous frame's tracks into it (one exact-pixel lookup each; nine
// in ten ids go on) and detect the rest; argument: features per frame.
void BM_PretrackedImageFactoryMonoFrame(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> x(0.0f, 640.0f);
  std::uniform_real_distribution<float> y(0.0f, 480.0f);
  // Two frames that alternate: 90 % of the ids in both, each frame with its own pixels.
  std::vector<tracker::Feature> frames[2];
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < count; ++k) {
      tracker::Feature feature;
      feature.id = (k % 10 == 0) ? count * (f + 1) + k : k;
      feature.pixels[0] = {x(rng), y(rng)};
      frames[f].push_back(feature);
    }
  }
  const odometry::Parameters parameters;
  const auto factory = tracker::PretrackedImageFactory::create(parameters);
  const auto camera = test_images::pinhole(640, 480, 400.0);
  const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  std::vector<cv::Point2f> previousPoints[2];
  for (int f = 0; f < 2; ++f) {
    for (const tracker::Feature& feature : frames[f]) {
      previousPoints[f].emplace_back(feature.pixels[0][0], feature.pixels[0][1]);
    }
  }
  std::unique_ptr<tracker::Image> previous =
      factory->makeMonoImage({640, 480, frames[1], transforms}, camera);
  std::vector<cv::Point2f> next;
  std::vector<tracker::Feature::Status> status;
  std::vector<cv::Point2f> corners;
  int f = 0;
  for (auto _ : state) {
    std::unique_ptr<tracker::Image> image =
        factory->makeMonoImage({640, 480, frames[f], transforms}, camera);
    image->track(*previous, previousPoints[1 - f], next, status, false, -1);
    image->detect({}, 0, corners, nullptr);
    benchmark::DoNotOptimize(corners.data());
    previous = std::move(image);
    f = 1 - f;
  }
}
BENCHMARK(BM_PretrackedImageFactoryMonoFrame)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
