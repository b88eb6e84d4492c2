#include "tracker/camera/disparity_estimator.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace {

// A textured rectified pair, the right image the left one moved 12 pixels, matched at the
// engine's settings (block 21, a tenth of the width in disparities). Args: width, height.
void BM_DisparityEstimatorComputeDisparity(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int shift = 12;
  cv::Mat coarse(height / 4, (width + shift) / 4, CV_8UC1);
  cv::RNG(42).fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::Mat wide;
  cv::resize(coarse, wide, cv::Size(width + shift, height), 0, 0, cv::INTER_LINEAR);
  const auto left = util::Bitmap::fromOpenCV(wide(cv::Rect(0, 0, width, height)).clone());
  const auto right = util::Bitmap::fromOpenCV(wide(cv::Rect(shift, 0, width, height)).clone());
  Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
  q << 1, 0, 0, -width / 2.0, 0, 1, 0, -height / 2.0, 0, 0, 0, 450, 0, 0, 10, 0;
  const auto estimator = tracker::DisparityEstimator::create(width, height, q);
  for (auto _ : state) {
    const auto disparity = estimator->computeDisparity(*left, *right);
    benchmark::DoNotOptimize(disparity->asMat().data);
  }
  state.counters["cv_threads"] = cv::getNumThreads();
}
BENCHMARK(BM_DisparityEstimatorComputeDisparity)
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
