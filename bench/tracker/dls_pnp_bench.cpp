/*
 * Measures how long theia::DlsPnpDeterministic takes on a fixed synthetic scene: points in view of
 * a random pose are projected, disturbed and handed back together with their world positions.
 */
#include "tracker/dls_pnp.hpp"
#include "tracker/synthetic_views.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One call on correspondences with noise of 1e-3; the cost hardly depends on their number.
void BM_DlsPnpDeterministic(benchmark::State& state) {
  std::mt19937 rng(3);
  const synthetic::Pose pose = synthetic::randomPose(rng, 1.0);
  std::vector<Eigen::Vector3d> world =
      synthetic::pointsInView(pose, static_cast<int>(state.range(0)), rng);
  std::vector<Eigen::Vector2d> features;
  for (const Eigen::Vector3d& point : world) {
    features.push_back(synthetic::withNoise(pose.project(point), 1e-3, rng));
  }
  const Eigen::Vector4d randomTerms(0.3, -0.6, 0.2, 0.8);
  theia::QuaternionList rotations;
  std::vector<Eigen::Vector3d> translations;
  for (auto _ : state) {
    // Both outputs are emptied before each call, so the counter after the loop holds the solutions
    // of the last call alone, whether or not the solver appends.
    rotations.clear();
    translations.clear();
    theia::DlsPnpDeterministic(features, world, randomTerms, &rotations, &translations);
    benchmark::DoNotOptimize(rotations.data());
  }
  state.counters["solutions"] = static_cast<double>(rotations.size());
}
BENCHMARK(BM_DlsPnpDeterministic)->Arg(4)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
