/*
 * Times relative pose from five-point samples at two levels: the whole RANSAC estimation on 50,
 * 200 or 500 correspondences, and the minimal solver alone on five. Both take their input from one
 * generator with a fixed seed, so a given count gives the same data in every run. The input is
 * built before the timed loops.
 */
#include "tracker/five_point.hpp"
#include "tracker/synthetic_views.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Correspondences of a sideways motion with noise of 1e-3 and 30 % outliers.
std::vector<theia::FeatureCorrespondence> makeCorrespondences(int count) {
  std::mt19937 rng(1);
  // The first camera sits at the origin unrotated, so world points are already in its coordinates
  // and hnormalized() projects them: (1, 2, 4) becomes (0.25, 0.5).
  const synthetic::Pose first{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
  const synthetic::Pose second{synthetic::randomRotation(rng, 0.3), Eigen::Vector3d(0.8, 0.1, 0.2)};
  std::vector<theia::FeatureCorrespondence> correspondences;
  for (const Eigen::Vector3d& point : synthetic::pointsInView(first, count, rng)) {
    theia::FeatureCorrespondence correspondence{
        synthetic::withNoise(point.hnormalized(), 1e-3, rng),
        synthetic::withNoise(second.project(point), 1e-3, rng)};
    // Drawn per point, so 30 % is the expected share, not an exact one: about 15 of 50. Only the
    // second view is disturbed.
    if (synthetic::uniform(rng, 0.0, 1.0) < 0.3) {
      correspondence.feature2 = synthetic::outlierNear(correspondence.feature2, rng);
    }
    correspondences.push_back(correspondence);
  }
  return correspondences;
}

// The tracker's five-point settings.
void BM_FivePointRansac(benchmark::State& state) {
  const std::vector<theia::FeatureCorrespondence> correspondences =
      makeCorrespondences(static_cast<int>(state.range(0)));
  theia::RansacParameters parameters;
  // Created once and not reseeded between iterations.
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
  parameters.errorThreshold = 5e-5;
  parameters.failureProbability = 1e-4;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 75;
  parameters.useMle = true;
  theia::RelativePose pose;
  theia::RansacSummary summary;
  for (auto _ : state) {
    theia::EstimateRelativePose(
        parameters, theia::RansacType::RANSAC, correspondences, &pose, &summary);
    benchmark::DoNotOptimize(summary.inliers.data());
  }
  // Both counters are read after the loop, so they describe the last call, not an average.
  state.counters["iterations"] = summary.iterations;
  state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}
BENCHMARK(BM_FivePointRansac)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

// The solver without sampling or scoring. The copy into one array per view is unchecked and needs
// all five correspondences to be there.
void BM_FivePointRelativePose(benchmark::State& state) {
  const std::vector<theia::FeatureCorrespondence> correspondences = makeCorrespondences(5);
  std::array<Eigen::Vector2d, 5> features1;
  std::array<Eigen::Vector2d, 5> features2;
  for (int i = 0; i < 5; ++i) {
    features1[i] = correspondences[i].feature1;
    features2[i] = correspondences[i].feature2;
  }
  std::vector<Eigen::Matrix3d> essentials;
  for (auto _ : state) {
    theia::FivePointRelativePose(features1, features2, &essentials);
    benchmark::DoNotOptimize(essentials.data());
  }
}
BENCHMARK(BM_FivePointRelativePose)->Unit(benchmark::kMicrosecond);

}  // namespace
