// One Evaluate with every Jacobian block requested, per cost function, at seeded states: what the
// solver pays per residual and iteration.
#include "slam/optimizer/imu_factor.hpp"
#include "slam/optimizer/linearised_imu_factors.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/optimizer/pose_graph_residuals.hpp"
#include "slam/optimizer/prior_residuals.hpp"
#include "slam/optimizer/projection_functions.hpp"
#include "slam/optimizer/reprojection_residuals.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <ceres/cost_function.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// A cost function with its parameter blocks and output storage, all made before timing.
class Evaluation {
 public:
  // Members initialise in declaration order, so `cost_` is filled first and `residuals_` must read
  // the size from it, since the `cost` argument is already moved from. The blocks must come in the
  // order and sizes the cost declares: Evaluate gets bare pointers and cannot check them.
  Evaluation(std::unique_ptr<ceres::CostFunction> cost, std::vector<std::vector<double>> blocks)
      : cost_(std::move(cost)), blocks_(std::move(blocks)), residuals_(cost_->num_residuals()) {
    // These point into the inner vectors of `blocks_`, so those must not be resized or replaced
    // afterwards.
    for (const std::vector<double>& block : blocks_) parameters_.push_back(block.data());
    // Ceres writes a Jacobian as a row-major matrix of residuals by block size. With 2 residuals,
    // for example, a block of 4 needs 8 doubles.
    for (const int size : cost_->parameter_block_sizes()) {
      jacobianStorage_.emplace_back(cost_->num_residuals() * size);
    }
    // Ceres treats a null entry as a Jacobian nobody wants, so a non-null pointer for every block
    // makes the cost compute them all.
    for (std::vector<double>& storage : jacobianStorage_) jacobians_.push_back(storage.data());
  }

  // The same state is evaluated in each iteration, without allocation here. ClobberMemory makes
  // the compiler assume the residuals and Jacobians are read, so their writes cannot be dropped as
  // dead.
  void run(benchmark::State& state) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(
          cost_->Evaluate(parameters_.data(), residuals_.data(), jacobians_.data()));
      benchmark::ClobberMemory();
    }
  }

 private:
  std::unique_ptr<ceres::CostFunction> cost_;
  std::vector<std::vector<double>> blocks_;
  std::vector<const double*> parameters_;
  std::vector<double> residuals_;
  std::vector<std::vector<double>> jacobianStorage_;
  std::vector<double*> jacobians_;
};

// Returns the coefficients as x, y, z, w, while Eigen's four-argument constructor takes w first.
// An angle of 0.2 about z gives about {0, 0, 0.0998, 0.9950}, the sine and cosine of half the
// angle. Normalising lets callers pass axes such as {1, 2, 3}; a zero axis would not give a unit
// quaternion.
std::vector<double> orientation(double angle, const Eigen::Vector3d& axis) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

// Builds its rotation from angle and axis just as orientation() does, so a measurement made here
// can be compared directly with a state block made there.
util::RigidPose pose(const Eigen::Vector3d& position, double angle, const Eigen::Vector3d& axis) {
  return util::RigidPose::fromPositionAndOrientation(
      position, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Key frame, point 4 m ahead, camera with a small offset.
std::vector<std::vector<double>> observationBlocks() {
  // Position, orientation, point, then camera position and orientation; costs find their blocks by
  // this order. The point is 4.3 - 0.3 = 4 m from the key frame along z.
  return {{0.1, -0.2, 0.3},
          orientation(0.3, {1, 2, 3}),
          {0.5, 0.4, 4.3},
          {0.05, 0.0, 0.01},
          orientation(0.02, {0, 1, 0})};
}

void BM_ReprojectionErrorWithDepth(benchmark::State& state) {
  std::vector<std::vector<double>> blocks = observationBlocks();
  // Keeps position, orientation and point. The camera offset is not a parameter block in this
  // variant, so no Jacobian is timed for it.
  blocks.resize(3);
  Evaluation(slam::optimization::createReprojectionErrorWithDepth(
                 Eigen::Matrix3f::Identity(), 0.25f, Eigen::Matrix3f::Identity() * 83.0f),
             blocks)
      .run(state);
}
BENCHMARK(BM_ReprojectionErrorWithDepth);

void BM_ReprojectionErrorWithVariableCameraExtrinsics(benchmark::State& state) {
  Evaluation(slam::optimization::createReprojectionErrorWithVariableCameraExtrinsics(
                 Eigen::Vector2f(0.1f, 0.1f), Eigen::Matrix2f::Identity() * 83.0f),
             observationBlocks())
      .run(state);
}
BENCHMARK(BM_ReprojectionErrorWithVariableCameraExtrinsics);

void BM_ReprojectionErrorWithVariableCamera(benchmark::State& state) {
  std::vector<std::vector<double>> blocks = observationBlocks();
  // Goes in as the sixth block, behind the five shared ones, so the time also covers the
  // derivatives by these four camera values.
  blocks.push_back({400.0, 400.0, 320.0, 240.0});
  Evaluation(
      slam::optimization::createReprojectionErrorWithVariableCamera(
          &slamtest::kPinhole, 4, Eigen::Vector2f(360.0f, 280.0f), Eigen::Matrix2f::Identity()),
      blocks)
      .run(state);
}
BENCHMARK(BM_ReprojectionErrorWithVariableCamera);

// The two orientations differ by roughly 0.05 rad while the measured pose turns by 0.1 rad, so the
// term is evaluated away from its minimum.
void BM_PoseGraph3dErrorTerm(benchmark::State& state) {
  Evaluation(
      slam::optimization::createPoseGraph3dErrorTerm(pose({0.5, 0.1, 0.0}, 0.1, {0, 0, 1}),
                                                     Eigen::Matrix<float, 6, 6>::Identity()),
      {{0, 0, 0}, orientation(0.2, {0, 0, 1}), {0.5, 0.1, 0.02}, orientation(0.25, {0, 0.1, 1})})
      .run(state);
}
BENCHMARK(BM_PoseGraph3dErrorTerm);

// Takes the same measurement and poses as BM_PoseGraph3dErrorTerm plus a fifth block with the
// single value 0.9. The difference between the two timings is therefore the price of the robust
// variant.
void BM_PoseGraph3dRobustErrorTerm(benchmark::State& state) {
  Evaluation(
      slam::optimization::createPoseGraph3dRobustErrorTerm(
          pose({0.5, 0.1, 0.0}, 0.1, {0, 0, 1}), Eigen::Matrix<float, 6, 6>::Identity(), 0.001f),
      {{0, 0, 0},
       orientation(0.2, {0, 0, 1}),
       {0.5, 0.1, 0.02},
       orientation(0.25, {0, 0.1, 1}),
       {0.9}})
      .run(state);
}
BENCHMARK(BM_PoseGraph3dRobustErrorTerm);

// The state lies 1 to 2 cm per axis and about 0.01 rad from the prior, so neither the position nor
// the rotation difference is zero.
void BM_PosePriorErrorTerm(benchmark::State& state) {
  Evaluation(slam::optimization::createPosePriorErrorTerm(pose({1, 2, 3}, 0.4, {1, 1, 0}),
                                                          Eigen::Matrix<float, 6, 6>::Identity()),
             {{1.01, 2.02, 2.99}, orientation(0.41, {1, 1, 0.01})})
      .run(state);
}
BENCHMARK(BM_PosePriorErrorTerm);

// The prior fixes a position only, yet the cost also takes the orientation block, so two Jacobians
// are filled. The state is the one BM_PosePriorErrorTerm uses.
void BM_AbsolutePositionPriorErrorTerm(benchmark::State& state) {
  Evaluation(
      slam::optimization::createAbsolutePositionPriorErrorTerm(Eigen::Vector3d(1, 2, 3),
                                                               Eigen::Vector3f(0.1f, 0.0f, 0.05f),
                                                               Eigen::Matrix3f::Identity()),
      {{1.01, 2.02, 2.99}, orientation(0.41, {1, 1, 0.01})})
      .run(state);
}
BENCHMARK(BM_AbsolutePositionPriorErrorTerm);

// Orientation is the only parameter block here and in BM_GaugeDirectionFixTerm, so a single
// Jacobian is written per call.
void BM_GravityDirectionErrorTerm(benchmark::State& state) {
  Evaluation(slam::optimization::createGravityDirectionErrorTerm(
                 {Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY()},
                 Eigen::Vector3f::UnitZ(),
                 Eigen::Matrix2f::Identity() * 100.0f),
             {orientation(0.41, {1, 1, 0.01})})
      .run(state);
}
BENCHMARK(BM_GravityDirectionErrorTerm);

void BM_GaugeDirectionFixTerm(benchmark::State& state) {
  Evaluation(slam::optimization::createGaugeDirectionFixTerm(
                 Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY(), 0.14f),
             {orientation(0.41, {1, 1, 0.01})})
      .run(state);
}
BENCHMARK(BM_GaugeDirectionFixTerm);

// Two successive states, each as position, orientation and a block of nine values, shared by the
// three inertial benchmarks so that their times compare. The fixed seed repeats the nine values,
// within 0.1 of zero, from run to run. Both states get the same nine; they differ by 0.01 in x and
// 0.01 rad.
std::vector<std::vector<double>> inertialBlocks() {
  std::mt19937 engine(3);
  std::uniform_real_distribution<double> uniform(-0.1, 0.1);
  std::vector<double> state(9);
  for (double& x : state) x = uniform(engine);
  return {{0, 0, 0},
          orientation(0.3, {1, 2, 3}),
          state,
          {0.01, 0.0, 0.0},
          orientation(0.31, {1, 2, 3}),
          state};
}

void BM_ImuFactor(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; static
  // builds the defaults once and keeps them alive longer than the cost.
  static const slam::NoiseParameters::Imu noise = slam::NoiseParameters::defaults().imu;
  slam::ProblemAdapter::ResidualBlock::ImuFactor::Measurement m;
  m.dt = 0.01f;
  m.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
  m.acceleration = Eigen::Vector3f(0.1f, 0.0f, 9.8f);
  Evaluation(slam::optimization::createImuFactor(m, noise), inertialBlocks()).run(state);
}
BENCHMARK(BM_ImuFactor);

// Fills `linearMap` and `constantTerm` through Eigen's linear index, so it works for whatever
// shapes the factor gives them. The engine restarts from seed 5 in each call, which makes the
// coefficients repeatable. Other fields stay as they were and are the caller's to set.
template <typename Factor>
void randomize(Factor& factor) {
  std::mt19937 engine(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (Eigen::Index i = 0; i < factor.linearMap.size(); ++i) factor.linearMap(i) = uniform(engine);
  for (Eigen::Index i = 0; i < factor.constantTerm.size(); ++i) {
    factor.constantTerm(i) = uniform(engine);
  }
}

void BM_PreIntegratedImuFactor(benchmark::State& state) {
  nextGen::NonLinearRecoveredImuFactor factor;
  randomize(factor);
  // randomize() does not touch `dt`, so it is set separately.
  factor.dt = 0.1f;
  Evaluation(slam::optimization::createPreIntegratedImuFactor(factor), inertialBlocks()).run(state);
}
BENCHMARK(BM_PreIntegratedImuFactor);

// Uses the same blocks as the other two inertial benchmarks; the factor gets nothing beyond the
// two fields randomize() fills.
void BM_VioFactor(benchmark::State& state) {
  nextGen::VioFactor factor;
  randomize(factor);
  Evaluation(slam::optimization::createVioFactor(factor), inertialBlocks()).run(state);
}
BENCHMARK(BM_VioFactor);

}  // namespace
