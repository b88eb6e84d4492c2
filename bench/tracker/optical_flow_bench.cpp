#include "codegen/parameters.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

// Lucas-Kanade of FAST corners between two prebuilt pyramids of a textured 640 x 480 picture
// moved by (2.5, -1.25) pixels, at the default window, levels and iterations. Arg: point count.
void BM_PyramidalOpticalFlowTrack(benchmark::State& state) {
  cv::setNumThreads(1);
  odometry::TrackerParameters parameters;
  parameters.maxTracks = static_cast<int>(state.range(0));
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const auto flow = tracker::PyramidalOpticalFlow::create(parameters);
  const cv::Mat previousImage = test_images::noiseTexture(640, 480);
  const cv::Mat nextImage = test_images::noiseTexture(640, 480, 2.5, -1.25);
  const auto previous = builder->build(previousImage);
  const auto next = builder->build(nextImage);
  const auto detector = tracker::createFastDetector(640, 480, parameters, nullptr, 0);
  std::vector<cv::Point2f> points;
  detector->detect(*util::Bitmap::fromOpenCV(previousImage), points, {}, 20, nullptr);
  std::vector<cv::Point2f> moved;
  std::vector<tracker::Feature::Status> status;
  for (auto _ : state) {
    flow->track(*previous, *next, points, moved, status, false, -1);
    benchmark::DoNotOptimize(moved.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_PyramidalOpticalFlowTrack)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
