#include "codegen/tracker_parameters.hpp"
#include "tracker/subpixel_refinement.hpp"
#include "tracker/test_images.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

// Refining 300 FAST corners of a 752 x 480 picture at the default settings, by the refiner or, for
// comparison, by cv::cornerSubPix, whose results the refiner's equal. Args: the picture (0: shapes,
// whose corners lie on outlines; 1: the noise texture, corners everywhere); the code (0: the
// refiner, 1: cv::cornerSubPix).
void BM_SubpixelRefinement(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat picture = state.range(0) == 0 ? test_images::shapesScene(752, 480)
                                              : test_images::noiseTexture(752, 480);
  std::vector<cv::KeyPoint> keyPoints;
  cv::FAST(picture, keyPoints, 20, true);
  keyPoints.resize(std::min<std::size_t>(keyPoints.size(), 300));
  std::vector<cv::Point2f> corners;
  cv::KeyPoint::convert(keyPoints, corners);
  const odometry::TrackerParameters parameters;
  const auto refiner = tracker::SubpixelRefiner::create(parameters);
  const bool openCv = state.range(1) == 1;
  std::vector<cv::Point2f> points;
  for (auto _ : state) {
    points = corners;
    if (openCv) {
      const int halfWindow = parameters.subPixWindowSize;
      cv::cornerSubPix(picture,
                       points,
                       cv::Size(halfWindow, halfWindow),
                       cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                        parameters.subPixMaxIter,
                                        parameters.subPixEpsilon));
    } else {
      refiner->refine(picture, points);
    }
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["corners"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_SubpixelRefinement)
    ->ArgNames({"picture", "opencv"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
