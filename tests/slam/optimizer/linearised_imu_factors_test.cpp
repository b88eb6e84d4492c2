/*
 * Builds the linearised IMU and VIO cost functions from random linear models and checks them
 * through their residuals and Jacobians alone. A state pair is six parameter blocks: position,
 * quaternion and a nine-vector for state i, then the same three for state j. Factors holds the
 * four models and turns them into cost functions, which the tests evaluate on random or hand-made
 * blocks. Besides comparing Jacobians with central differences, the tests look at states whose
 * error is known, at negated quaternions and at motions common to both states. Engines have fixed
 * seeds, so a failing case repeats.
 */
#include "slam/optimizer/linearised_imu_factors.hpp"

#include "slam/optimizer/cost_function_check.hpp"

#include <Eigen/Geometry>
#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using slamtest::Blocks;
using slamtest::coefficients;

namespace {

// In double precision a step of 1e-5 leaves a truncation error near 1e-10 and a rounding error
// near 1e-11, both far below the tolerance of 1e-6.
constexpr double kStep = 1e-5;
constexpr double kTolerance = 1e-6;
// Indices into the six blocks. They must agree with the push order in randomStates and with the
// orientation flags below.
constexpr int kPositionI = 0;
constexpr int kOrientationI = 1;
constexpr int kStateI = 2;
constexpr int kPositionJ = 3;
constexpr int kOrientationJ = 4;
constexpr int kStateJ = 5;
// True at indices 1 and 4, the two quaternion blocks.
const std::vector<bool> kOrientations = {false, true, false, false, true, false};

// Uses linear indexing over m.size(), so one template fills the linear maps and the constant terms
// alike, whatever their dimensions.
template <typename Matrix>
void randomize(Matrix& m, std::mt19937& engine) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (Eigen::Index i = 0; i < m.size(); ++i) m(i) = uniform(engine);
}

// Blocks store a quaternion as x, y, z, w while Eigen's constructor takes w first, hence c[3] in
// front.
Eigen::Quaterniond randomQuaternion(std::mt19937& engine) {
  const std::vector<double> c = slamtest::randomOrientation(engine);
  return Eigen::Quaterniond(c[3], c[0], c[1], c[2]);
}

// Pushes position, orientation and nine-vector for state i and then for state j, which gives the
// order that the index constants name.
Blocks randomStates(std::mt19937& engine) {
  Blocks blocks;
  for (int state = 0; state < 2; ++state) {
    blocks.push_back(slamtest::randomVector(engine, 3, 2.0));
    blocks.push_back(slamtest::randomOrientation(engine));
    blocks.push_back(slamtest::randomVector(engine, 9, 0.5));
  }
  return blocks;
}

// Every factor kind with a random linear model, and the reference orientations it reads.
struct Factors {
  // All draws come from one engine in a fixed order. Adding or moving a draw changes every later
  // value, including the states a test draws from the same engine afterwards.
  explicit Factors(std::mt19937& engine) {
    normalized.referenceOrientation1 = randomQuaternion(engine);
    normalized.referenceOrientation2 = randomQuaternion(engine);
    randomize(normalized.linearMap, engine);
    randomize(normalized.constantTerm, engine);
    normalized.dt = 0.1f;
    full.referenceOrientation1 = randomQuaternion(engine);
    full.referenceOrientation2 = randomQuaternion(engine);
    randomize(full.linearMap, engine);
    randomize(full.constantTerm, engine);
    recovered.deltaOrientation = randomQuaternion(engine);
    randomize(recovered.linearMap, engine);
    randomize(recovered.constantTerm, engine);
    recovered.dt = 0.2f;
    vio.deltaOrientation = randomQuaternion(engine);
    randomize(vio.linearMap, engine);
    randomize(vio.constantTerm, engine);
  }

  struct Term {
    const char* name;
    std::unique_ptr<ceres::CostFunction> cost;
  };

  // CommonMotionOfBothStates matches its expectations to this list by index, so a new or moved
  // term needs the same change there. Each call creates new cost functions, owned by the returned
  // vector.
  std::vector<Term> terms() const {
    std::vector<Term> result;
    result.push_back({"normalized", slam::optimization::createPreIntegratedImuFactor(normalized)});
    result.push_back({"full", slam::optimization::createPreIntegratedImuFactor(full)});
    result.push_back({"recovered", slam::optimization::createPreIntegratedImuFactor(recovered)});
    result.push_back({"vio", slam::optimization::createVioFactor(vio)});
    return result;
  }

  nextGen::NormalizedLinearImuFactor normalized;
  nextGen::FullLinearImuFactor full;
  nextGen::NonLinearRecoveredImuFactor recovered;
  nextGen::VioFactor vio;
};

TEST(LinearisedImuFactors, JacobiansMatchCentralDifferences) {
  std::mt19937 engine(71);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    // Models and states are drawn afresh in every trial, while the engine runs on, so the five
    // trials differ.
    const Factors factors(engine);
    const Blocks states = randomStates(engine);
    for (const Factors::Term& term : factors.terms()) {
      SCOPED_TRACE(term.name);
      slamtest::expectJacobiansNear(*term.cost, states, kOrientations, kStep, kTolerance);
    }
  }
}

// Picks two states that fit the factor exactly: both orientations equal their references, the
// velocities agree, the other six entries are zero and position j lies dt·v from position i. The
// random linear map then multiplies a zero error, and the constant term remains.
TEST(LinearisedImuFactors, ResidualIsTheConstantTermWhereTheErrorVanishes) {
  std::mt19937 engine(72);
  const Factors factors(engine);
  const auto cost = slam::optimization::createPreIntegratedImuFactor(factors.normalized);
  // Read from the factor and not written as 0.1: the float 0.1f differs from 0.1 by about 1.5e-9,
  // which would show at the tolerance of 1e-12.
  const double dt = factors.normalized.dt;
  const Eigen::Vector3d pI(1, 2, 3), v(0.5, -0.2, 0.1);
  // With dt = 0.1 this is about (1.05, 1.98, 3.01).
  const Eigen::Vector3d pJ = pI + dt * v;
  const std::vector<double> state = {v.x(), v.y(), v.z(), 0, 0, 0, 0, 0, 0};
  const Blocks blocks = {{pI.x(), pI.y(), pI.z()},
                         coefficients(factors.normalized.referenceOrientation1),
                         state,
                         {pJ.x(), pJ.y(), pJ.z()},
                         coefficients(factors.normalized.referenceOrientation2),
                         state};
  EXPECT_TRUE(
      slamtest::residualsOf(*cost, blocks).isApprox(factors.normalized.constantTerm, 1e-12));
}

// With c = 0 and A = I the VIO factor's residual is δ itself, laid out as documented.
TEST(LinearisedImuFactors, VioFactorErrorLayout) {
  // The constant term is not set here; the test relies on a default-constructed factor having it
  // at zero.
  nextGen::VioFactor factor;
  factor.linearMap.setIdentity();
  std::mt19937 engine(73);
  factor.deltaOrientation = randomQuaternion(engine);
  const Blocks b = randomStates(engine);
  const auto cost = slam::optimization::createVioFactor(factor);

  const Eigen::Quaterniond qI(
      b[kOrientationI][3], b[kOrientationI][0], b[kOrientationI][1], b[kOrientationI][2]);
  const Eigen::Quaterniond qJ(
      b[kOrientationJ][3], b[kOrientationJ][0], b[kOrientationJ][1], b[kOrientationJ][2]);
  const auto vector3 = [](const std::vector<double>& v, int offset) {
    return Eigen::Vector3d(v[offset], v[offset + 1], v[offset + 2]);
  };
  // The inverse rotation of state i takes world vectors into the body frame of i.
  const Eigen::Matrix3d toBody = qI.conjugate().toRotationMatrix();
  // The measured delta is undone first, so this is the identity when the turn from i to j equals
  // deltaOrientation.
  const Eigen::AngleAxisd relative(factor.deltaOrientation.conjugate() * qI.conjugate() * qJ);
  Eigen::Matrix<double, 26, 1> expected;
  // Rows add up to 26: 2 for the world's down direction seen in body i, 3 each for position
  // difference, velocity difference and velocity i in body i, 3 for half the rotation vector, and
  // 12 for entries 3 to 8 of both nine-vectors.
  expected << (toBody * Eigen::Vector3d(0, 0, -1)).head<2>(),
      toBody * (vector3(b[kPositionJ], 0) - vector3(b[kPositionI], 0)),
      toBody * (vector3(b[kStateJ], 0) - vector3(b[kStateI], 0)), toBody * vector3(b[kStateI], 0),
      0.5 * relative.angle() * relative.axis(),  // Eigen takes the angle in [0, π]
      vector3(b[kStateI], 3), vector3(b[kStateI], 6), vector3(b[kStateJ], 3),
      vector3(b[kStateJ], 6);
  EXPECT_TRUE(slamtest::residualsOf(*cost, b).isApprox(expected, 1e-10))
      << slamtest::residualsOf(*cost, b).transpose() << "\n"
      << expected.transpose();
}

// A quaternion and its negative describe the same rotation, so the solver may hand over either
// sign and the residual must not move.
TEST(LinearisedImuFactors, QuaternionSignLeavesEveryResidual) {
  std::mt19937 engine(74);
  const Factors factors(engine);
  const Blocks states = randomStates(engine);
  for (const Factors::Term& term : factors.terms()) {
    SCOPED_TRACE(term.name);
    const Eigen::VectorXd r = slamtest::residualsOf(*term.cost, states);
    // One quaternion is negated at a time. Negating both together would let the two signs cancel
    // in a product such as conj(qI)·qJ and hide a dependence on sign.
    for (const int block : {kOrientationI, kOrientationJ}) {
      Blocks negated = states;
      for (double& x : negated[block]) x = -x;
      EXPECT_TRUE(slamtest::residualsOf(*term.cost, negated).isApprox(r, 1e-10));
    }
  }
}

// A common turn about the vertical or a common shift of both states: the body-frame kinds see
// neither, the world-frame kinds see the turn through their references, and only the kind that
// holds absolute positions sees the shift.
TEST(LinearisedImuFactors, CommonMotionOfBothStates) {
  std::mt19937 engine(75);
  const Factors factors(engine);
  const Blocks states = randomStates(engine);
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d shift(0.3, -1.0, 0.7);
  Blocks turned = states, shifted = states;
  for (const int p : {kPositionI, kPositionJ}) {
    const Eigen::Vector3d position(states[p][0], states[p][1], states[p][2]);
    const Eigen::Vector3d t = yaw * position;
    turned[p] = {t.x(), t.y(), t.z()};
    shifted[p] = {position.x() + shift.x(), position.y() + shift.y(), position.z() + shift.z()};
  }
  for (const int q : {kOrientationI, kOrientationJ}) {
    // Multiplying by yaw from the left turns the orientation in the world frame, in step with the
    // turned positions.
    turned[q] = coefficients(
        yaw * Eigen::Quaterniond(states[q][3], states[q][0], states[q][1], states[q][2]));
  }
  // Entries 0 to 2 are a world-frame velocity and turn with the state; the other six entries are
  // left as they are.
  for (const int s : {kStateI, kStateJ}) {
    const Eigen::Vector3d v = yaw * Eigen::Vector3d(states[s][0], states[s][1], states[s][2]);
    turned[s][0] = v.x();
    turned[s][1] = v.y();
    turned[s][2] = v.z();
  }
  struct Expectation {
    bool turnChanges;
    bool shiftChanges;
  };
  // In the order of Factors::terms(): normalized, full, recovered, vio.
  const Expectation expectations[] = {{true, false}, {true, true}, {false, false}, {false, false}};
  const std::vector<Factors::Term> terms = factors.terms();
  for (size_t i = 0; i < terms.size(); ++i) {
    SCOPED_TRACE(terms[i].name);
    const Eigen::VectorXd r = slamtest::residualsOf(*terms[i].cost, states);
    // Comparing the negated closeness with the flag tests both directions: an expected change has
    // to appear, and an unexpected one fails too.
    EXPECT_EQ(!slamtest::residualsOf(*terms[i].cost, turned).isApprox(r, 1e-10),
              expectations[i].turnChanges);
    EXPECT_EQ(!slamtest::residualsOf(*terms[i].cost, shifted).isApprox(r, 1e-10),
              expectations[i].shiftChanges);
  }
}

}  // namespace
