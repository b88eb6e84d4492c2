/*
 * Compares the tracker's own pyramidal flow with OpenCV's on identical input. Corners are detected
 * in the first picture, and both pyramids come from the same builder before timing starts, so the
 * loop measures only the flow. The second benchmark argument picks the code to run, and both take
 * their settings from the same parameters.
 */
#include "codegen/tracker_parameters.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/test_images.hpp"
#include "util/bitmap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <memory>
#include <vector>

namespace {

// Lucas-Kanade of FAST corners between two prebuilt pyramids of a textured 640 x 480 picture
// moved by (2.5, -1.25) pixels, at the default window, levels and iterations, by the flow or, for
// comparison, by cv::calcOpticalFlowPyrLK, whose results the flow's equal. Args: point count; the
// code (0: the flow, 1: cv::calcOpticalFlowPyrLK).
void BM_PyramidalOpticalFlowTrack(benchmark::State& state) {
  // Keeps OpenCV's parallel loops on one thread, so neither side gains from extra cores; the
  // cv_threads counter reports the setting.
  cv::setNumThreads(1);
  odometry::TrackerParameters parameters;
  // Must be set before the flow and the detector are created, as both receive these parameters.
  parameters.maxTracks = static_cast<int>(state.range(0));
  const auto builder = tracker::ImagePyramidBuilder::create(parameters);
  const auto flow = tracker::PyramidalOpticalFlow::create(parameters);
  const cv::Mat previousImage = test_images::noiseTexture(640, 480);
  // Fractional shifts make the flow resolve parts of a pixel. Each coarser level halves them: 2.5
  // pixels become 1.25, then 0.625.
  const cv::Mat nextImage = test_images::noiseTexture(640, 480, 2.5, -1.25);
  const auto previous = builder->build(previousImage);
  const auto next = builder->build(nextImage);
  const auto detector = tracker::createFastDetector(640, 480, parameters, nullptr, 0);
  std::vector<cv::Point2f> points;
  detector->detect(*util::Bitmap::fromOpenCV(previousImage), points, {}, 20, nullptr);
  std::vector<cv::Point2f> moved;
  std::vector<tracker::Feature::Status> status;
  std::vector<unsigned char> found;
  const bool openCv = state.range(1) == 1;
  const int window = parameters.pyrLKWindowSize;
  for (auto _ : state) {
    // With flags 0, OpenCV starts its search at the source points, so what the previous iteration
    // left in `moved` has no influence and every iteration does the same work.
    if (openCv) {
      cv::calcOpticalFlowPyrLK(previous->getLevels(),
                               next->getLevels(),
                               points,
                               moved,
                               found,
                               cv::noArray(),
                               cv::Size(window, window),
                               parameters.pyrLKMaxLevel,
                               cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                                parameters.pyrLKMaxIter,
                                                parameters.pyrLKEpsilon),
                               0,
                               parameters.pyrLKMinEigThreshold);
    } else {
      flow->track(*previous, *next, points, moved, status, false, -1);
    }
    benchmark::DoNotOptimize(moved.data());
  }
  // The number of corners really tracked, which may differ from the requested argument.
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_PyramidalOpticalFlowTrack)
    ->ArgNames({"points", "opencv"})
    ->ArgsProduct({{200}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
