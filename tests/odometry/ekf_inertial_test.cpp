/*
 * Checks a single step of the inertial filter prediction against independent references: a general
 * matrix exponential, central differences of the predicted mean, and closed-form bias variances.
 * The tests that propagate build a layout from the trail parameters, fill a generic state, create
 * a propagator with buildEkfInertial and call propagate, which updates state and covariance in
 * place. The transition matrix can be read back from the same propagator afterwards; before the
 * first step its inertial block is zero. Covariances are expected to carry a common noise scale,
 * so predicted variances are multiplied by it before comparison.
 */
#include "odometry/ekf_inertial.hpp"

#include "odometry/ekf_state_layout.hpp"

#include "inertial_layouts.hpp"
#include "support/numeric_jacobian.hpp"
#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <vector>

namespace odometry {
namespace {

using fixtures::FilterParts;
using fixtures::kLayouts;
using fixtures::LayoutCase;
using fixtures::layoutParameters;

constexpr double kGravity = 9.819;

// Factor between a variance in the parameters and the covariance entry it produces: a sigma of
// 1e-3 gives 1e-6 * 250000 = 0.25.
constexpr double kNoiseScaleSquared = 500.0 * 500.0;

// A generic inertial state: tilted, moving, with biases and a transform away from one.
Eigen::VectorXd genericInertialState(const EkfStateLayout& layout) {
  // CAM is the index just past the inertial part, so it doubles as the inertial size. The returned
  // vector has no trail entries; a caller with a trail must copy it into the head of a longer
  // state.
  const int n = layout.index(EkfVariable::CAM);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  x.segment<3>(0) << 1.0, -2.0, 0.5;
  x.segment<3>(3) << 0.3, 0.2, -0.1;
  // The four numbers have length of about 1.00125, so they are normalized to make a unit
  // quaternion.
  x.segment<4>(6) = Eigen::Vector4d(0.9, 0.2, -0.3, 0.25).normalized();
  x.segment<3>(10) << 0.01, -0.02, 0.015;
  x.segment<3>(13) << 0.05, 0.03, -0.04;
  // A negative index means the layout does not hold the variable, so it must be tested before use
  // as an offset.
  const int bat = layout.index(EkfVariable::BAT);
  if (bat >= 0) x.segment<3>(bat) << 1.01, 0.98, 1.02;
  const int sft = layout.index(EkfVariable::SFT);
  if (sft >= 0) x(sft) = 0.003;
  return x;
}

// The closed form replaces a general matrix exponential on every IMU sample; it must agree with
// one, also at the rates where the small-angle series takes over.
TEST(OrientationStep, EqualsTheMatrixExponential) {
  struct Case {
    const char* name;
    Eigen::Vector3d omega;
    double dt;
  };
  // The rotation per step runs from zero through 0.0199 * 0.01 = 1.99e-4 rad to about 9.9 * 0.1 =
  // 0.99 rad, which exercises both the series and the closed form.
  const Case cases[] = {
      {"zero rate", Eigen::Vector3d::Zero(), 0.01},
      {"tiny rate, series branch", Eigen::Vector3d(1e-9, -2e-9, 3e-9), 0.01},
      {"just below the series limit", Eigen::Vector3d(0.0199, 0.0, 0.0), 0.01},
      {"about z", Eigen::Vector3d(0.0, 0.0, 1.5), 0.005},
      {"general", Eigen::Vector3d(0.4, -1.1, 0.7), 0.01},
      {"fast spin, long step", Eigen::Vector3d(8.0, 3.0, -5.0), 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix4d A = -0.5 * c.dt * quaternionRateMatrix(c.omega);
    const Eigen::Matrix4d expected = A.exp();
    // The largest entry error is bounded absolutely. With entries of order one, 1e-15 is only a
    // few double rounding units (2.2e-16), so a loosely truncated series would fail.
    EXPECT_LT((orientationStep(c.omega, c.dt) - expected).cwiseAbs().maxCoeff(), 1e-15);
  }
}

// F is the Jacobian of the mean model of one step with respect to the inertial state, for every
// layout. The gyroscope-bias columns use the first-order derivative of exp(A), good to O(|ω| dt).
TEST(EkfInertial, TransitionMatrixMatchesFiniteDifferencesOfTheMeanModel) {
  const Eigen::Vector3d gyro(0.2, -0.3, 0.4);
  const Eigen::Vector3d acc(0.8, -0.5, 9.7);
  const double dt = 0.01;
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    FilterParts parameters = layoutParameters(c);
    // No bias decay in the mean, which F leaves out by design.
    parameters.propagation.noiseProcessBAA = 0.0;
    parameters.propagation.noiseProcessBGA = 0.0;
    const EkfStateLayout layout(parameters.trail);
    const int n = layout.index(EkfVariable::CAM);
    const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(n, n);
    const auto propagation = buildEkfInertial(parameters, zero, n);
    EXPECT_EQ(propagation->transitionMatrix().topLeftCorner(n, n), zero) << "before any step";

    // Each evaluation gets a fresh propagator and a zero covariance, so nothing carries over
    // between the perturbed states and the result depends on x alone.
    auto meanModel = [&](const Eigen::VectorXd& x) {
      Eigen::VectorXd state = x;
      Eigen::MatrixXd P = zero;
      const auto step = buildEkfInertial(parameters, zero, n);
      step->propagate({gyro, acc, dt, false}, state, P, layout);
      return state;
    };
    const Eigen::VectorXd x0 = genericInertialState(layout);
    Eigen::VectorXd state = x0;
    Eigen::MatrixXd P = zero;
    propagation->propagate({gyro, acc, dt, false}, state, P, layout);
    const Eigen::MatrixXd F = propagation->transitionMatrix();
    // The state passed in has no trail, so the matrix has just the inertial size; with a trail it
    // covers the full state.
    ASSERT_EQ(F.rows(), n);

    const int bga = layout.index(EkfVariable::BGA);
    // Collects the state indices outside the three gyroscope-bias entries. Those columns can be
    // held to a tight tolerance, while the bias columns are approximate and get their own check
    // below.
    std::vector<int> exact;
    for (int j = 0; j < n; ++j) {
      if (j < bga || j >= bga + 3) exact.push_back(j);
    }
    Eigen::VectorXd sub(exact.size());
    Eigen::MatrixXd analytic(n, exact.size());
    for (size_t k = 0; k < exact.size(); ++k) {
      sub(k) = x0(exact[k]);
      analytic.col(k) = F.col(exact[k]);
    }
    auto restricted = [&](const Eigen::VectorXd& s) {
      Eigen::VectorXd x = x0;
      // Scatters the reduced vector back into a full state; the gyroscope biases keep their values
      // from x0.
      for (size_t k = 0; k < exact.size(); ++k) x(exact[k]) = s(k);
      return meanModel(x);
    };
    testsupport::expectJacobianNear(restricted, sub, 1e-6, analytic, 1e-6);

    // The gyroscope-bias columns hold entries that nearly cancel, so they are compared with the
    // largest entry of the block: the first-order error is about |ω| dt / 2 of it.
    const double h = 1e-6;
    Eigen::MatrixXd numeric(n, 3);
    for (int k = 0; k < 3; ++k) {
      Eigen::VectorXd plus = x0;
      Eigen::VectorXd minus = x0;
      plus(bga + k) += h;
      minus(bga + k) -= h;
      numeric.col(k) = (meanModel(plus) - meanModel(minus)) / (2 * h);
    }
    const Eigen::MatrixXd biasColumns = F.middleCols(bga, 3);
    // For this reading |ω| is about 0.54, so |ω| dt / 2 is about 0.0027, which leaves room under
    // the 1e-2 bound.
    EXPECT_LT((biasColumns - numeric).cwiseAbs().maxCoeff(), 1e-2 * numeric.cwiseAbs().maxCoeff())
        << "analytic\n"
        << biasColumns << "\nnumeric\n"
        << numeric;
  }
}

// G Q Gᵀ is what one step adds to a zero covariance. Its accelerometer and gyroscope columns are
// the derivatives of the mean with respect to the readings (the noise enters like the readings
// when T = 1); the bias-walk columns add to the biases directly.
TEST(EkfInertial, ProcessNoiseMatchesFiniteDifferencesOfTheReadings) {
  const Eigen::Vector3d gyro(0.2, -0.3, 0.4);
  const Eigen::Vector3d acc(0.8, -0.5, 9.7);
  const double dt = 0.01;
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    FilterParts parameters = layoutParameters(c);
    const auto& p = parameters;
    const EkfStateLayout layout(parameters.trail);
    const int n = layout.index(EkfVariable::CAM);
    Eigen::VectorXd x0 = genericInertialState(layout);
    const int bat = layout.index(EkfVariable::BAT);
    // With a scale such as 1.01, the derivative with respect to a reading would carry that factor
    // and no longer equal the noise column.
    if (bat >= 0) x0.segment<3>(bat).setOnes();

    auto stepWithReadings = [&](const Eigen::VectorXd& readings) {
      Eigen::VectorXd state = x0;
      Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
      // The readings vector holds the accelerometer first, but propagate takes the gyroscope
      // first, hence tail before head.
      buildEkfInertial(parameters, P, n)
          ->propagate({readings.tail<3>(), readings.head<3>(), dt, false}, state, P, layout);
      return state;
    };
    Eigen::VectorXd readings(6);
    readings << acc, gyro;
    const double h = 1e-6;
    // Columns are accelerometer, gyroscope, gyroscope-bias walk and accelerometer-bias walk, three
    // each. The variances in q must keep this order.
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(n, 12);
    for (int j = 0; j < 6; ++j) {
      Eigen::VectorXd plus = readings;
      Eigen::VectorXd minus = readings;
      plus(j) += h;
      minus(j) -= h;
      G.col(j) = (stepWithReadings(plus) - stepWithReadings(minus)) / (2 * h);
    }
    G.block<3, 3>(layout.index(EkfVariable::BGA), 6).setIdentity();
    G.block<3, 3>(layout.index(EkfVariable::BAA), 9).setIdentity();
    Eigen::VectorXd q(12);
    // Variance gained in one step by a walk that reverts at the given rate. The rate must be
    // nonzero, since zero would give 0/0; the zero-rate case is covered by the bias-walk test
    // below.
    auto walk = [dt](double sigma, double rate) {
      return sigma * sigma * (1.0 - std::exp(-2.0 * rate * dt)) / (2.0 * rate);
    };
    q << Eigen::Vector3d::Constant(p.propagation.noiseProcessAcc * p.propagation.noiseProcessAcc),
        Eigen::Vector3d::Constant(p.propagation.noiseProcessGyro * p.propagation.noiseProcessGyro),
        Eigen::Vector3d::Constant(
            walk(p.propagation.noiseProcessBGA, p.propagation.noiseProcessBGARev)),
        Eigen::Vector3d::Constant(
            walk(p.propagation.noiseProcessBAA, p.propagation.noiseProcessBAARev));
    const Eigen::MatrixXd expected = G * (kNoiseScaleSquared * q).asDiagonal() * G.transpose();

    Eigen::VectorXd state = x0;
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
    buildEkfInertial(parameters, P, n)->propagate({gyro, acc, dt, false}, state, P, layout);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // No covariance entry can exceed the geometric mean of its two diagonals, so this scales
        // the tolerance sensibly even where an off-diagonal entry nearly cancels. The tiny
        // constant keeps the tolerance positive for states that receive no noise.
        const double scale = std::sqrt(expected(i, i) * expected(j, j));
        EXPECT_NEAR(P(i, j), expected(i, j), 1e-2 * scale + 1e-300) << i << ", " << j;
      }
    }
  }
}

// Only the leading inertial block moves: the trail block stays and the cross blocks follow F.
TEST(EkfInertial, PropagatesTrailCrossCovarianceWithoutTouchingTheTrailBlock) {
  FilterParts parameters;
  parameters.trail.cameraTrailLength = 2;
  const EkfStateLayout layout(parameters.trail);
  const int n = layout.index(EkfVariable::CAM);
  const int d = static_cast<int>(layout.dimension());
  Eigen::MatrixXd root = Eigen::MatrixXd::Random(d, d);
  // A matrix times its transpose is symmetric and positive semidefinite, as a covariance must be,
  // with nonzero cross blocks to propagate.
  Eigen::MatrixXd P = root * root.transpose();
  const Eigen::MatrixXd P0 = P;
  Eigen::VectorXd x = Eigen::VectorXd::Zero(d);
  x.head(n) = genericInertialState(layout);
  const auto propagation = buildEkfInertial(parameters, P, n);
  propagation->propagate(
      {Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.1, 0.2, 9.9), 0.01, false}, x, P, layout);
  const Eigen::MatrixXd T = propagation->transitionMatrix();
  ASSERT_EQ(T.rows(), d);
  EXPECT_EQ(T.bottomRightCorner(d - n, d - n), Eigen::MatrixXd::Identity(d - n, d - n));
  EXPECT_EQ(T.topRightCorner(n, d - n), Eigen::MatrixXd::Zero(n, d - n));
  // Exact equality, not closeness: even a multiplication by identity that introduced rounding
  // would be caught here.
  EXPECT_EQ(P.bottomRightCorner(d - n, d - n), P0.bottomRightCorner(d - n, d - n));
  const Eigen::MatrixXd expectedCross = T.topLeftCorner(n, n) * P0.topRightCorner(n, d - n);
  EXPECT_TRUE(P.topRightCorner(n, d - n).isApprox(expectedCross, 1e-14));
  // The lower cross block is checked separately, so a step that updated just one triangle would
  // fail.
  EXPECT_TRUE(P.bottomLeftCorner(d - n, n).isApprox(expectedCross.transpose(), 1e-14));
}

// The size is given explicitly and 18 is not supported, so the call must end the process with this
// message. The DeathTest suffix makes GoogleTest run the suite ahead of ordinary ones.
TEST(EkfInertialDeathTest, UnsupportedInertialSizeIsFatal) {
  FilterParts parameters;
  EXPECT_DEATH(buildEkfInertial(parameters, Eigen::MatrixXd::Zero(18, 18), 18),
               "Quillmere ERROR: EKFInertial support not compiled for size 18\\.");
}

TEST(EkfInertial, BiasWalkFollowsItsNoiseAndReversionKeys) {
  struct Case {
    const char* name;
    double sigma;
    double reversion;
    double dt;
    double expectedVariance;  // per step, before the noise scale
    double expectedDecay;
  };
  const double sigma = 1e-3;
  // With zero reversion the variance is sigma squared per step at both 0.01 and 0.2, not the limit
  // sigma squared times dt of the reverting formula. In the last case 2 * 0.5 * 0.2 = 0.2 gives
  // about 1.81e-7 before scaling, and the bias shrinks by exp(-0.1), about 0.905.
  const Case cases[] = {
      {"no walk", 0.0, 0.1, 0.01, 0.0, 1.0},
      {"walk without reversion is per step", sigma, 0.0, 0.01, sigma * sigma, 1.0},
      {"same for a longer step", sigma, 0.0, 0.2, sigma * sigma, 1.0},
      {"reverting walk",
       sigma,
       0.5,
       0.2,
       sigma * sigma * (1.0 - std::exp(-0.2)) / 1.0,
       std::exp(-0.1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterParts parameters;
    parameters.trail.cameraTrailLength = 0;
    parameters.propagation.noiseProcessBAA = c.sigma;
    parameters.propagation.noiseProcessBAARev = c.reversion;
    const EkfStateLayout layout(parameters.trail);
    Eigen::VectorXd x = genericInertialState(layout);
    // Without a trail the default layout has 17 states, so this size, the state length and the
    // size passed to the builder must agree.
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(17, 17);
    const Eigen::Vector3d bias = x.segment<3>(13);
    buildEkfInertial(parameters, P, 17)
        ->propagate(
            {Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), c.dt, false}, x, P, layout);
    // Index 13 is the first accelerometer-bias entry. The covariance started at zero, so what is
    // found there is the noise added by this one step.
    EXPECT_NEAR(P(13, 13), c.expectedVariance * kNoiseScaleSquared, 1e-15);
    EXPECT_TRUE(x.segment<3>(13).isApprox(bias * c.expectedDecay, 1e-15));
  }
}

}  // namespace
}  // namespace odometry
