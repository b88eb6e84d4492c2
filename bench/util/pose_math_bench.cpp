/*
 * Times the quaternion, pose and covariance helpers on small seeded inputs. The quaternion and
 * pose benchmarks share seededQuaternions and step through its 16 values with a wrapping index, so
 * successive iterations see different operands and the compiler can't fold the work into a
 * constant. The correlation benchmark instead repeats one matrix per size. Results go to
 * DoNotOptimize, without which the calls could be removed as unused.
 */
#include "util/pose_math.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <array>
#include <random>

namespace {

// Unit quaternions (w, x, y, z) from a fixed seed, built outside the timed loops.
std::array<Eigen::Vector4d, 16> seededQuaternions() {
  std::mt19937 random(7);
  std::normal_distribution<double> normal;
  std::array<Eigen::Vector4d, 16> quaternions;
  // Four independent normal draws, once normalised, are spread evenly over the unit sphere, so no
  // rotation is favoured.
  for (Eigen::Vector4d& q : quaternions) {
    q = Eigen::Vector4d(normal(random), normal(random), normal(random), normal(random))
            .normalized();
  }
  return quaternions;
}

// The filter reads orientations out of its state vector: a block, bound without a copy.
void BM_PoseMathQuaternionToRotationMatrix(benchmark::State& state) {
  const std::array<Eigen::Vector4d, 16> quaternions = seededQuaternions();
  // The 16 quaternions lie end to end in 64 entries; quaternion 3, for example, fills entries 12
  // to 15.
  Eigen::VectorXd stateVector(4 * quaternions.size());
  for (size_t i = 0; i < quaternions.size(); ++i) stateVector.segment<4>(4 * i) = quaternions[i];
  size_t i = 0;
  for (auto _ : state) {
    Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(stateVector.segment<4>(4 * i));
    benchmark::DoNotOptimize(rotation.data());
    i = (i + 1) % quaternions.size();
  }
}
BENCHMARK(BM_PoseMathQuaternionToRotationMatrix);

void BM_PoseMathQuaternionToRotationMatrixDerivativeFloat(benchmark::State& state) {
  const std::array<Eigen::Vector4d, 16> quaternions = seededQuaternions();
  Eigen::Matrix3f rotation;
  std::array<Eigen::Matrix3f, 4> derivatives;
  size_t i = 0;
  for (auto _ : state) {
    // The cast to float sits inside the loop, so its small cost is part of the figure.
    util::quaternionToRotationMatrixDerivative(
        Eigen::Vector4f(quaternions[i].cast<float>()), rotation, derivatives);
    benchmark::DoNotOptimize(derivatives.data());
    i = (i + 1) % quaternions.size();
  }
}
BENCHMARK(BM_PoseMathQuaternionToRotationMatrixDerivativeFloat);

// Two general 4×4 inverses' worth of work: the camera-to-IMU pose recovery of the visual update.
void BM_PoseMathInverseTimesMatrixToPose(benchmark::State& state) {
  const std::array<Eigen::Vector4d, 16> quaternions = seededQuaternions();
  const Eigen::Matrix4d imuToCamera = util::poseToWorldToCameraMatrix(
      Eigen::Vector3d(0.05, -0.1, 0.02), quaternions[0], Eigen::Matrix4d::Identity());
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  size_t i = 0;
  for (auto _ : state) {
    // Rebuilt from the next orientation in each iteration, so the time covers this composition as
    // well as the recovery below it.
    const Eigen::Matrix4d worldToCamera = util::poseToWorldToCameraMatrix(
        Eigen::Vector3d(1.0, 2.0, 3.0), quaternions[i], imuToCamera);
    util::inverseTimesMatrixToPose(worldToCamera, imuToCamera, position, orientation);
    benchmark::DoNotOptimize(orientation.data());
    i = (i + 1) % quaternions.size();
  }
}
BENCHMARK(BM_PoseMathInverseTimesMatrixToPose);

// Allocates its result: swept over filter state sizes.
void BM_PoseMathCovarianceToCorrelation(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::mt19937 random(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Eigen::MatrixXd factor(size, size);
  for (int c = 0; c < size; ++c) {
    for (int r = 0; r < size; ++r) factor(r, c) = uniform(random);
  }
  // A matrix times its own transpose is symmetric with no negative eigenvalue. Adding the identity
  // lifts the eigenvalues to at least 1, up to rounding, which keeps the variances on the diagonal
  // well away from zero when correlations are formed from them.
  const Eigen::MatrixXd covariance =
      factor * factor.transpose() + Eigen::MatrixXd::Identity(size, size);
  for (auto _ : state) {
    Eigen::MatrixXd correlation = util::covarianceToCorrelation(covariance);
    benchmark::DoNotOptimize(correlation.data());
  }
}
BENCHMARK(BM_PoseMathCovarianceToCorrelation)->Arg(15)->Arg(60)->Arg(200);

// One body serves the three pose types: the orientation's scalar is taken from the type itself, so
// the double quaternions are narrowed where needed during setup and not in the loop.
template <typename Pose>
void BM_RigidPoseCompose(benchmark::State& state) {
  const std::array<Eigen::Vector4d, 16> quaternions = seededQuaternions();
  std::array<Pose, 16> poses;
  for (size_t i = 0; i < poses.size(); ++i) {
    using Scalar = typename Pose::Orientation::Scalar;
    const Eigen::Vector4d& q = quaternions[i];
    poses[i].orientation = typename Pose::Orientation(static_cast<Scalar>(q(0)),
                                                      static_cast<Scalar>(q(1)),
                                                      static_cast<Scalar>(q(2)),
                                                      static_cast<Scalar>(q(3)));
    // Sets all coordinates to the index, so pose 3 sits at (3, 3, 3). In the loop pose 15 is
    // paired with pose 0.
    poses[i].position = Pose::Position::Constant(static_cast<double>(i));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Fixed pairs, so no product drifts over the run.
    const Pose composed = poses[i] * poses[(i + 1) % poses.size()];
    benchmark::DoNotOptimize(composed.position.data());
    i = (i + 1) % poses.size();
  }
}
BENCHMARK_TEMPLATE(BM_RigidPoseCompose, util::RigidPose);
BENCHMARK_TEMPLATE(BM_RigidPoseCompose, util::RigidPoseMixed);
BENCHMARK_TEMPLATE(BM_RigidPoseCompose, util::RigidPoseF);

}  // namespace
