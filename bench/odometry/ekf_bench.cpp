// Filter operations at the default trail (state dimension 157) and a doubled trail (297).
#include "codegen/parameters.hpp"
#include "odometry/ekf.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

// Times four filter operations, each in a benchmark that builds its own started filter and runs at
// more than one trail length. The trail length comes in as the benchmark argument, passes through
// state.range(0) into the fixture and sets the state dimension, which is reported as a counter.
// The two sizes quoted above differ by 297 - 157 = 140 for 20 more poses, so a pose takes 7 states
// and 17 belong to the rest.
constexpr double kGravity = 9.819;
constexpr int kVisualRows = 40;

struct Fixture {
  odometry::Parameters parameters;
  std::unique_ptr<odometry::EKF> ekf;
  double t = 0.0;

  // A started, levelled filter with a full trail; `trailLength` 20 gives dimension 157, 40 gives
  // 297.
  explicit Fixture(int trailLength) {
    parameters.odometry.cameraTrailLength = trailLength;
    ekf = odometry::createEKF({parameters.odometry, parameters.odometry, parameters.odometry});
    const double variance = std::pow(parameters.odometry.noiseInitialOri, 2);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, kGravity), variance, variance);
    // The first pass only predicts, so there is one prediction more than there are augmentations:
    // a length of 20 gives 21 predictions, 20 augmentations and t left at 0.105 s for the caller
    // to go on from.
    for (int i = 0; i <= trailLength; ++i) {
      ekf->predict(Eigen::Vector3d(0.01, -0.02, 0.03), Eigen::Vector3d(0.1, 0.2, kGravity), t);
      t += 0.005;
      if (i > 0) ekf->augmentCameraTrail(-1);
    }
  }
};

void BM_EkfVisualUpdate(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  auto& ekf = *fixture.ekf;
  const int dim = ekf.getStateDimension();
  std::mt19937 engine(1);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd H(kVisualRows, dim);
  // The single index runs over all kVisualRows * dim coefficients, so the Jacobian is dense, and
  // the fixed seed repeats it on every run.
  for (int i = 0; i < H.size(); ++i) H(i) = 1e-3 * normal(engine);
  Eigen::VectorXd predicted(kVisualRows), measured(kVisualRows);
  for (int i = 0; i < kVisualRows; ++i) {
    predicted(i) = normal(engine);
    measured(i) = predicted(i) + 1e-3 * normal(engine);
  }
  // These must be copies taken before the loop, since visualUpdate changes the filter they are
  // restored into.
  const Eigen::VectorXd x = ekf.state();
  const Eigen::MatrixXd P = ekf.covariance();
  for (auto _ : state) {
    // Every iteration starts from the same prior, so the covariance does not shrink away.
    state.PauseTiming();
    ekf.setState(x);
    ekf.setCovariance(P);
    state.ResumeTiming();
    ekf.visualUpdate(H, predicted, measured, 1e-3);
  }
  state.counters["dimension"] = dim;
}
BENCHMARK(BM_EkfVisualUpdate)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_EkfPredict(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  auto& ekf = *fixture.ekf;
  const Eigen::Vector3d gyro(0.01, -0.02, 0.03);
  const Eigen::Vector3d acc(0.1, 0.2, kGravity);
  for (auto _ : state) {
    ekf.predict(gyro, acc, fixture.t);
    // Time goes on from where the fixture stopped, so each prediction covers the same 5 ms step.
    fixture.t += 0.005;
  }
  state.counters["dimension"] = ekf.getStateDimension();
}
BENCHMARK(BM_EkfPredict)->Arg(1)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_EkfAugmentCameraTrail(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  auto& ekf = *fixture.ekf;
  // The fixture has already filled the trail, so no iteration measures a trail that is still
  // growing.
  for (auto _ : state) ekf.augmentCameraTrail(-1);
  state.counters["dimension"] = ekf.getStateDimension();
}
BENCHMARK(BM_EkfAugmentCameraTrail)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_EkfConditionOnLastPose(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  auto& ekf = *fixture.ekf;
  for (auto _ : state) {
    // Conditioning removes the oldest trail time; refill the trail outside the timed part.
    state.PauseTiming();
    ekf.augmentCameraTrail(-1);
    state.ResumeTiming();
    ekf.conditionOnLastPose();
  }
  state.counters["dimension"] = ekf.getStateDimension();
}
BENCHMARK(BM_EkfConditionOnLastPose)->Arg(20)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace
