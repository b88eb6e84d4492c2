/*
 * Tests the cost function that links two consecutive device states through one inertial
 * measurement. Each state is three blocks: position, orientation quaternion, and nine values for
 * velocity, gyroscope bias and accelerometer bias; state i comes before state j. The Jacobians are
 * compared with central differences at random and at nearly consistent states. The other tests fix
 * the residuals themselves: zero for states integrated from the measurement, zero velocity rows at
 * rest, no dependence on quaternion sign, and a known response to a bias change.
 */
#include "slam/optimizer/imu_factor.hpp"

#include "slam/optimizer/cost_function_check.hpp"
#include "slam/optimizer/noise_parameters.hpp"

#include <Eigen/Geometry>
#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using slamtest::Blocks;
using slamtest::coefficients;
using Measurement = slam::ProblemAdapter::ResidualBlock::ImuFactor::Measurement;

namespace {

constexpr double kStep = 1e-5;
constexpr double kTolerance = 1e-6;
// Indices into the six blocks, in the order ConsistentStates builds them.
constexpr int kOrientationI = 1;
constexpr int kStateI = 2;
constexpr int kOrientationJ = 4;

Eigen::Quaterniond quaternionExp(const Eigen::Vector3d& rotationVector) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(rotationVector.norm(), rotationVector.normalized()));
}

// States that follow the measurement exactly: an Euler step from state i.
struct ConsistentStates {
  // The steps must match the factor's own integration scheme; another scheme, even a more accurate
  // one, would leave residuals in the zero test.
  ConsistentStates(const Measurement& m, const slam::NoiseParameters::Imu& noise) {
    const Eigen::Vector3d pI(1, -2, 0.5), vI(0.4, 0.1, -0.3);
    // Nonzero biases make the zero test notice a factor that forgets to subtract them.
    const Eigen::Vector3d gyroBias(0.01, -0.02, 0.005), accBias(0.05, 0.02, -0.03);
    const Eigen::Quaterniond qI(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()));
    const double dt = m.dt;
    // The increment is measured in the device frame, so it multiplies from the right. For the
    // sample measurement it is about 1.375 rad/s · 0.05 s ≈ 0.07 rad.
    const Eigen::Quaterniond qJ =
        qI * quaternionExp((m.angularVelocity.cast<double>() - gyroBias) * dt);
    // Position advances with the old velocity alone, without an acceleration term.
    const Eigen::Vector3d pJ = pI + dt * vI;
    // The force is rotated by the orientation at the end of the step, qJ and not qI. An
    // accelerometer at rest reads gravity upwards, so gravity is subtracted after rotating.
    const Eigen::Vector3d vJ = vI + dt * (qJ * (m.acceleration.cast<double>() - accBias) -
                                          Eigen::Vector3d(0, 0, noise.gravity));
    // Both states get the same biases, which makes the bias random-walk residuals zero.
    const auto state = [&](const Eigen::Vector3d& v) {
      return std::vector<double>{v.x(),
                                 v.y(),
                                 v.z(),
                                 gyroBias.x(),
                                 gyroBias.y(),
                                 gyroBias.z(),
                                 accBias.x(),
                                 accBias.y(),
                                 accBias.z()};
    };
    blocks = {{pI.x(), pI.y(), pI.z()},
              coefficients(qI),
              state(vI),
              {pJ.x(), pJ.y(), pJ.z()},
              coefficients(qJ),
              state(vJ)};
  }

  Blocks blocks;
};

Measurement sampleMeasurement() {
  Measurement m;
  m.dt = 0.05f;
  m.angularVelocity = Eigen::Vector3f(0.3f, -0.8f, 1.1f);
  m.acceleration = Eigen::Vector3f(0.5f, -0.2f, 9.7f);
  return m;
}

TEST(ImuFactor, JacobiansMatchCentralDifferences) {
  const slam::NoiseParameters::Imu noise = slam::NoiseParameters::defaults().imu;
  std::mt19937 engine(61);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    Measurement m = sampleMeasurement();
    // Intervals run from 0.01 s to 0.46 s, so the consistent states turn by about 0.014 rad in the
    // first trial and 0.63 rad in the last.
    m.dt = 0.01f + 0.05f * static_cast<float>(trial);
    const std::unique_ptr<ceres::CostFunction> cost = slam::optimization::createImuFactor(m, noise);
    // Random states, and states near the measurement, whose relative rotation is small enough for
    // the logarithm's series branch.
    Blocks random;
    for (int state = 0; state < 2; ++state) {
      random.push_back(slamtest::randomVector(engine, 3, 2.0));
      random.push_back(slamtest::randomOrientation(engine));
      random.push_back(slamtest::randomVector(engine, 9, 0.5));
    }
    // Marks blocks 1 and 4, the quaternions, to be moved along the manifold; adding a step to
    // their coefficients would leave the unit sphere.
    const std::vector<bool> orientations = {false, true, false, false, true, false};
    slamtest::expectJacobiansNear(*cost, random, orientations, kStep, kTolerance);
    Blocks near = ConsistentStates(m, noise).blocks;
    // Shifts the x velocity of state i by 0.1 m/s, so the derivatives are not taken only where the
    // residuals vanish, while the relative rotation stays small.
    near[kStateI][0] += 0.1;
    slamtest::expectJacobiansNear(*cost, near, orientations, kStep, kTolerance);
  }
}

TEST(ImuFactor, ZeroForStatesThatFollowTheMeasurement) {
  const slam::NoiseParameters::Imu noise = slam::NoiseParameters::defaults().imu;
  const Measurement m = sampleMeasurement();
  const std::unique_ptr<ceres::CostFunction> cost = slam::optimization::createImuFactor(m, noise);
  const Eigen::VectorXd r = slamtest::residualsOf(*cost, ConsistentStates(m, noise).blocks);
  // The states are computed in double precision, so rounding leaves small nonzero residuals even
  // though they follow the model.
  EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-6) << r.transpose();
}

TEST(ImuFactor, StationaryDeviceHasZeroVelocityResidual) {
  const slam::NoiseParameters::Imu noise = slam::NoiseParameters::defaults().imu;
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1, 0.3).normalized()));
  Measurement m;
  m.dt = 0.01f;
  // At rest the sensor feels gravity alone, turned into the device frame by the inverse
  // orientation. A wrong sign in the factor would show up as twice gravity rather than zero.
  m.acceleration = (q.conjugate() * Eigen::Vector3d(0, 0, noise.gravity)).cast<float>();
  const std::unique_ptr<ceres::CostFunction> cost = slam::optimization::createImuFactor(m, noise);
  const std::vector<double> zero(9, 0.0);
  const Eigen::VectorXd r = slamtest::residualsOf(
      *cost, {{1, 2, 3}, coefficients(q), zero, {1, 2, 3}, coefficients(q), zero});
  // The measured force is rounded to float, about 1e-6 m/s², times w_a ≈ 3.
  EXPECT_LT(r.segment<3>(3).norm(), 1e-5) << r.transpose();
}

// q and −q are the same rotation. A logarithm that ignored the sign of w could report the long way
// round, nearly a full turn for a small rotation.
TEST(ImuFactor, QuaternionSignLeavesEveryResidual) {
  const slam::NoiseParameters::Imu noise = slam::NoiseParameters::defaults().imu;
  const std::unique_ptr<ceres::CostFunction> cost =
      slam::optimization::createImuFactor(sampleMeasurement(), noise);
  std::mt19937 engine(62);
  Blocks blocks;
  for (int state = 0; state < 2; ++state) {
    blocks.push_back(slamtest::randomVector(engine, 3, 2.0));
    blocks.push_back(slamtest::randomOrientation(engine));
    blocks.push_back(slamtest::randomVector(engine, 9, 0.5));
  }
  const Eigen::VectorXd r = slamtest::residualsOf(*cost, blocks);
  for (const int block : {kOrientationI, kOrientationJ}) {
    SCOPED_TRACE(block);
    // Flips one quaternion at a time, because flipping both would leave the sign of their product
    // unchanged and hide the case.
    Blocks negated = blocks;
    for (double& x : negated[block]) x = -x;
    EXPECT_TRUE(slamtest::residualsOf(*cost, negated).isApprox(r, 1e-12));
  }
}

// The gyroscope bias of state i enters the rotation rows through the predicted increment and its
// own random-walk rows; nothing else may move.
TEST(ImuFactor, GyroscopeBiasOfTheFirstStateMovesOnlyItsRows) {
  const slam::NoiseParameters::Imu noise = slam::NoiseParameters::defaults().imu;
  const Measurement m = sampleMeasurement();
  const std::unique_ptr<ceres::CostFunction> cost = slam::optimization::createImuFactor(m, noise);
  const Blocks blocks = ConsistentStates(m, noise).blocks;
  Blocks changed = blocks;
  const Eigen::Vector3d delta(1e-4, -2e-4, 3e-4);
  // The gyroscope bias takes entries 3 to 5 of the nine-value state block, after the velocity.
  for (int i = 0; i < 3; ++i) changed[kStateI][3 + i] += delta(i);
  const Eigen::VectorXd difference =
      slamtest::residualsOf(*cost, changed) - slamtest::residualsOf(*cost, blocks);
  Eigen::Matrix<double, 15, 1> expected = Eigen::Matrix<double, 15, 1>::Zero();
  // Rows 6 to 8 are the rotation residual. A larger bias lowers the predicted rate, so the
  // residual rises by the weighted change, with no factor dt: the row compares rates, not angles.
  expected.segment<3>(6) = noise.inverseGyroSigma * delta;
  // The random-walk rows hold bias j minus bias i, hence the minus sign when the first one grows.
  expected.segment<3>(12) = -delta / noise.gyroBiasWalkSigma;
  // The norm runs over all 15 rows, so a change leaking into a row expected to be zero fails as
  // well.
  EXPECT_LT((difference - expected).norm(), 1e-6 * expected.norm()) << difference.transpose();
}

}  // namespace
