#include "api/camera_model_parameters.hpp"
#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/two_point_ransac.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Tracks of a 320×240 pinhole camera turning by 3 degrees, 10 % of them moved 5 to 20 pixels; the
// default settings (100 iterations, 0.1 degrees). The loop stops early only when one sample
// explains every track, which outliers prevent, so every call runs all iterations.
void BM_TwoPointRansac(benchmark::State& state) {
  api::CameraModelParameters p;
  p.focalLengthX = 200.0;
  p.focalLengthY = 200.0;
  p.principalPointX = 160.0;
  p.principalPointY = 120.0;
  const auto camera = tracker::Camera::build(p, 320, 240);
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1.0, 0.3).normalized()).toRotationMatrix();
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<cv::Point2f> first;
  std::vector<cv::Point2f> second;
  for (int i = 0; i < state.range(0); ++i) {
    const Eigen::Vector3d ray(unit(rng) * 1.2 - 0.6, unit(rng) * 0.9 - 0.45, 1.0);
    Eigen::Vector2d a;
    Eigen::Vector2d b;
    camera->rayToPixel(ray, a);
    camera->rayToPixel(rotation * ray, b);
    if (unit(rng) < 0.1) b += (5.0 + 15.0 * unit(rng)) * Eigen::Vector2d(0.6, 0.8);
    first.emplace_back(static_cast<float>(a.x()), static_cast<float>(a.y()));
    second.emplace_back(static_cast<float>(b.x()), static_cast<float>(b.y()));
  }
  const odometry::Parameters parameters;
  const auto ransac = tracker::TwoPointRansac::create(parameters.tracker);
  std::vector<tracker::Feature::Status> status(first.size());
  std::size_t inliers = 0;
  std::mt19937 engine(4649);
  for (auto _ : state) {
    ransac->estimate(first, second, *camera, *camera, status, inliers, engine);
    benchmark::DoNotOptimize(status.data());
  }
  state.counters["inliers"] = static_cast<double>(inliers);
}
BENCHMARK(BM_TwoPointRansac)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
