/*
 * Measures repeated robust camera pose estimation from one fixed set of synthetic image-to-world
 * matches. Pose, matches and estimator are prepared before the timed loop, so only the estimate
 * calls count, and the reported counters describe just the last of them.
 */
#include "tracker/absolute_pose_estimator.hpp"
#include "tracker/synthetic_views.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// The tracker's three-point settings on correspondences with noise of 1e-3 and 30 % outliers;
// the estimator is built once, as its users do.
void BM_ThreePointRansac(benchmark::State& state) {
  // The fixed seed gives runs with the same argument the same pose, points, noise and outliers.
  std::mt19937 rng(2);
  const synthetic::Pose pose = synthetic::randomPose(rng, 2.0);
  std::vector<theia::FeatureCorrespondence2D3D> correspondences;
  for (const Eigen::Vector3d& point :
       synthetic::pointsInView(pose, static_cast<int>(state.range(0)), rng)) {
    Eigen::Vector2d image = synthetic::withNoise(pose.project(point), 1e-3, rng);
    if (synthetic::uniform(rng, 0.0, 1.0) < 0.3) image = synthetic::outlierNear(image, rng);
    correspondences.push_back({image, point});
  }
  theia::RansacParameters parameters;
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
  parameters.errorThreshold = 1e-4;
  parameters.failureProbability = 1e-4;
  parameters.minInlierRatio = 0.1;
  // At 70 % inliers a three-point sample is free of outliers with chance 0.7^3 = 0.343, so about
  // 22 draws would meet the 1e-4 failure probability, fewer than this floor.
  parameters.minIterations = 50;
  parameters.maxIterations = 500;
  parameters.useMle = true;
  const auto estimator =
      theia::ReusableCalibratedAbsolutePoseEstimator::build(parameters, theia::RansacType::RANSAC);
  theia::CalibratedAbsolutePose estimate;
  theia::RansacSummary summary;
  for (auto _ : state) {
    estimator->estimate(correspondences, &estimate, &summary);
    benchmark::DoNotOptimize(summary.inliers.data());
  }
  state.counters["iterations"] = summary.iterations;
  state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}
BENCHMARK(BM_ThreePointRansac)->Arg(50)->Arg(150)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
