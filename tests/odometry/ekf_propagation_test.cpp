#include "codegen/odometry_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/pose_math.hpp"

#include "support/numeric_jacobian.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <functional>
#include <vector>

namespace odometry {
namespace {

constexpr double kGravity = 9.819;
constexpr double kNoiseScaleSquared = 500.0 * 500.0;

struct LayoutCase {
  const char* name;
  double noiseInitialBAT;
  bool estimateTimeShift;
};

// The four inertial sizes 16, 17, 19 and 20.
const LayoutCase kLayouts[] = {
    {"16: no BAT, no SFT", 0.0, false},
    {"17: SFT", 0.0, true},
    {"19: BAT", 1e-3, false},
    {"20: BAT and SFT", 1e-3, true},
};

OdometryParameters layoutParameters(const LayoutCase& c) {
  OdometryParameters parameters;
  parameters.noiseInitialBAT = c.noiseInitialBAT;
  parameters.estimateImuCameraTimeShift = c.estimateTimeShift;
  parameters.cameraTrailLength = 0;
  return parameters;
}

// A generic inertial state: tilted, moving, with biases and a transform away from one.
Eigen::VectorXd genericInertialState(const EkfStateLayout& layout) {
  const int n = layout.index(EkfVariable::CAM);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  x.segment<3>(0) << 1.0, -2.0, 0.5;
  x.segment<3>(3) << 0.3, 0.2, -0.1;
  x.segment<4>(6) = Eigen::Vector4d(0.9, 0.2, -0.3, 0.25).normalized();
  x.segment<3>(10) << 0.01, -0.02, 0.015;
  x.segment<3>(13) << 0.05, 0.03, -0.04;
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
    EXPECT_LT((orientationStep(c.omega, c.dt) - expected).cwiseAbs().maxCoeff(), 1e-15);
  }
}

// The world-to-IMU orientation turns against the body rate: +ω about z turns it by -|ω| dt.
TEST(EkfPredict, TurnsTheWorldToImuOrientationAgainstTheRate) {
  OdometryParameters parameters;
  const auto ekf = createEKF(parameters);
  const double rate = 0.8;
  const double dt = 0.05;
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
  ekf->predict(Eigen::Vector3d(0, 0, rate), Eigen::Vector3d(0, 0, kGravity), dt);
  const double half = 0.5 * rate * dt;
  EXPECT_TRUE(
      ekf->getOrientation().isApprox(Eigen::Vector4d(std::cos(half), 0, 0, -std::sin(half)), 1e-14))
      << ekf->getOrientation().transpose();
}

TEST(EkfPredict, FirstSampleOnlyStartsTheClock) {
  OdometryParameters parameters;
  const auto ekf = createEKF(parameters);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->predict(Eigen::Vector3d(0.3, 0.2, 0.1), Eigen::Vector3d(1, 2, 3), 7.0);
  EXPECT_EQ(ekf->state(), x);
  EXPECT_EQ(ekf->covariance(), P);
  double t = 0;
  EXPECT_TRUE(ekf->getTime(t));
  EXPECT_EQ(t, 7.0);
}

// A repeated or earlier sample time propagates nothing, but the next step is measured from it.
TEST(EkfPredict, MeasuresStepsFromTheLastSampleTimeEvenWhenItWentBack) {
  OdometryParameters parameters;
  const auto ekf = createEKF(parameters);
  Eigen::VectorXd x = ekf->state();
  x.segment<3>(3) << 1.0, 0.0, 0.0;
  ekf->setState(x);
  const Eigen::Vector3d atRest(0, 0, kGravity);
  ekf->predict(Eigen::Vector3d::Zero(), atRest, 1.0);
  ekf->predict(Eigen::Vector3d::Zero(), atRest, 1.2);
  EXPECT_NEAR(ekf->getPosition().x(), 0.2, 1e-12);
  const Eigen::VectorXd before = ekf->state();
  const Eigen::MatrixXd covarianceBefore = ekf->covariance();
  ekf->predict(Eigen::Vector3d::Zero(), atRest, 1.2);
  ekf->predict(Eigen::Vector3d::Zero(), atRest, 1.1);
  EXPECT_EQ(ekf->state(), before);
  EXPECT_EQ(ekf->covariance(), covarianceBefore);
  ekf->predict(Eigen::Vector3d::Zero(), atRest, 1.2);
  EXPECT_NEAR(ekf->getPosition().x(), 0.3, 1e-12);
}

TEST(EkfPredict, LevelDeviceAtRestStaysPutWhileUncertaintyGrows) {
  OdometryParameters parameters;
  const auto ekf = createEKF(parameters);
  const Eigen::VectorXd x = ekf->state();
  // Without orientation and bias uncertainty only the accelerometer noise reaches the vertical
  // velocity: F keeps its variance and G Q Gᵀ adds dt² σ² s.
  Eigen::MatrixXd P = ekf->covariance();
  P.block(6, 6, 10, 10).setZero();
  ekf->setCovariance(P);
  const double dt = 0.01;
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), dt);
  EXPECT_LT((ekf->state() - x).cwiseAbs().maxCoeff(), 1e-15);
  const double added = dt * dt * 0.003 * 0.003 * kNoiseScaleSquared;
  EXPECT_NEAR(ekf->covariance()(5, 5), P(5, 5) + added, 1e-9 * added);
  EXPECT_GT(ekf->covariance()(7, 7), 0.0) << "the gyroscope noise reaches the orientation";
}

// F is the Jacobian of the mean model of one step with respect to the inertial state, for every
// layout. The gyroscope-bias columns use the first-order derivative of exp(A), good to O(|ω| dt).
TEST(EkfInertial, TransitionMatrixMatchesFiniteDifferencesOfTheMeanModel) {
  const Eigen::Vector3d gyro(0.2, -0.3, 0.4);
  const Eigen::Vector3d acc(0.8, -0.5, 9.7);
  const double dt = 0.01;
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    OdometryParameters parameters = layoutParameters(c);
    // No bias decay in the mean, which F leaves out by design.
    parameters.noiseProcessBAA = 0.0;
    parameters.noiseProcessBGA = 0.0;
    const EkfStateLayout layout(parameters);
    const int n = layout.index(EkfVariable::CAM);
    const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(n, n);
    const auto propagation = buildEkfInertial(parameters, zero, n);
    EXPECT_EQ(propagation->transitionMatrix().topLeftCorner(n, n), zero) << "before any step";

    auto meanModel = [&](const Eigen::VectorXd& x) {
      Eigen::VectorXd state = x;
      Eigen::MatrixXd P = zero;
      const auto step = buildEkfInertial(parameters, zero, n);
      step->propagate(gyro, acc, false, state, P, dt, layout);
      return state;
    };
    const Eigen::VectorXd x0 = genericInertialState(layout);
    Eigen::VectorXd state = x0;
    Eigen::MatrixXd P = zero;
    propagation->propagate(gyro, acc, false, state, P, dt, layout);
    const Eigen::MatrixXd F = propagation->transitionMatrix();
    ASSERT_EQ(F.rows(), n);

    const int bga = layout.index(EkfVariable::BGA);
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
    OdometryParameters parameters = layoutParameters(c);
    const auto& p = parameters;
    const EkfStateLayout layout(parameters);
    const int n = layout.index(EkfVariable::CAM);
    Eigen::VectorXd x0 = genericInertialState(layout);
    const int bat = layout.index(EkfVariable::BAT);
    if (bat >= 0) x0.segment<3>(bat).setOnes();

    auto stepWithReadings = [&](const Eigen::VectorXd& readings) {
      Eigen::VectorXd state = x0;
      Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
      buildEkfInertial(parameters, P, n)
          ->propagate(readings.tail<3>(), readings.head<3>(), false, state, P, dt, layout);
      return state;
    };
    Eigen::VectorXd readings(6);
    readings << acc, gyro;
    const double h = 1e-6;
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
    auto walk = [dt](double sigma, double rate) {
      return sigma * sigma * (1.0 - std::exp(-2.0 * rate * dt)) / (2.0 * rate);
    };
    q << Eigen::Vector3d::Constant(p.noiseProcessAcc * p.noiseProcessAcc),
        Eigen::Vector3d::Constant(p.noiseProcessGyro * p.noiseProcessGyro),
        Eigen::Vector3d::Constant(walk(p.noiseProcessBGA, p.noiseProcessBGARev)),
        Eigen::Vector3d::Constant(walk(p.noiseProcessBAA, p.noiseProcessBAARev));
    const Eigen::MatrixXd expected = G * (kNoiseScaleSquared * q).asDiagonal() * G.transpose();

    Eigen::VectorXd state = x0;
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
    buildEkfInertial(parameters, P, n)->propagate(gyro, acc, false, state, P, dt, layout);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const double scale = std::sqrt(expected(i, i) * expected(j, j));
        EXPECT_NEAR(P(i, j), expected(i, j), 1e-2 * scale + 1e-300) << i << ", " << j;
      }
    }
  }
}

// Only the leading inertial block moves: the trail block stays and the cross blocks follow F.
TEST(EkfInertial, PropagatesTrailCrossCovarianceWithoutTouchingTheTrailBlock) {
  OdometryParameters parameters;
  parameters.cameraTrailLength = 2;
  const EkfStateLayout layout(parameters);
  const int n = layout.index(EkfVariable::CAM);
  const int d = static_cast<int>(layout.dimension());
  Eigen::MatrixXd root = Eigen::MatrixXd::Random(d, d);
  Eigen::MatrixXd P = root * root.transpose();
  const Eigen::MatrixXd P0 = P;
  Eigen::VectorXd x = Eigen::VectorXd::Zero(d);
  x.head(n) = genericInertialState(layout);
  const auto propagation = buildEkfInertial(parameters, P, n);
  propagation->propagate(
      Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.1, 0.2, 9.9), false, x, P, 0.01, layout);
  const Eigen::MatrixXd T = propagation->transitionMatrix();
  ASSERT_EQ(T.rows(), d);
  EXPECT_EQ(T.bottomRightCorner(d - n, d - n), Eigen::MatrixXd::Identity(d - n, d - n));
  EXPECT_EQ(T.topRightCorner(n, d - n), Eigen::MatrixXd::Zero(n, d - n));
  EXPECT_EQ(P.bottomRightCorner(d - n, d - n), P0.bottomRightCorner(d - n, d - n));
  const Eigen::MatrixXd expectedCross = T.topLeftCorner(n, n) * P0.topRightCorner(n, d - n);
  EXPECT_TRUE(P.topRightCorner(n, d - n).isApprox(expectedCross, 1e-14));
  EXPECT_TRUE(P.bottomLeftCorner(d - n, n).isApprox(expectedCross.transpose(), 1e-14));
}

TEST(EkfInertialDeathTest, UnsupportedInertialSizeIsFatal) {
  OdometryParameters parameters;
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
    OdometryParameters parameters;
    parameters.cameraTrailLength = 0;
    parameters.noiseProcessBAA = c.sigma;
    parameters.noiseProcessBAARev = c.reversion;
    const EkfStateLayout layout(parameters);
    Eigen::VectorXd x = genericInertialState(layout);
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(17, 17);
    const Eigen::Vector3d bias = x.segment<3>(13);
    buildEkfInertial(parameters, P, 17)
        ->propagate(
            Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), false, x, P, c.dt, layout);
    EXPECT_NEAR(P(13, 13), c.expectedVariance * kNoiseScaleSquared, 1e-15);
    EXPECT_TRUE(x.segment<3>(13).isApprox(bias * c.expectedDecay, 1e-15));
  }
}

// Any variance; not the default, so that the argument is seen to be used.
constexpr double kVariance = 2e-4;

TEST(EkfInitializeOrientation, MapsWorldUpOntoTheMeasuredForceAboutAHorizontalAxis) {
  struct Case {
    const char* name;
    Eigen::Vector3d acc;
  };
  const Case cases[] = {
      {"level", {0, 0, 9.8}},
      {"tilted", {1.0, -2.0, 9.5}},
      {"on its side", {9.8, 0, 0}},
      {"upside down", {0, 0, -9.8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryParameters parameters;
    parameters.cameraTrailLength = 3;
    const auto ekf = createEKF(parameters);
    ekf->initializeOrientation(c.acc, kVariance);
    const Eigen::Vector4d q = ekf->getOrientation();
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    EXPECT_NEAR(q(3), 0.0, 1e-12) << "no turn about the vertical";
    const Eigen::Vector3d up = util::quaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ();
    EXPECT_TRUE(up.isApprox(c.acc.normalized(), 1e-12)) << up.transpose();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ekf->getTrailOrientation(i), q);
    const Eigen::Matrix4d expected = kVariance * kNoiseScaleSquared * Eigen::Matrix4d::Identity();
    EXPECT_TRUE(ekf->covariance().block(6, 6, 4, 4).isApprox(expected, 1e-12));
  }
  OdometryParameters parameters;
  const auto level = createEKF(parameters);
  level->initializeOrientation(Eigen::Vector3d(0, 0, 9.8), kVariance);
  EXPECT_EQ(level->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
}

// Levelling a running filter again (from the mean of a rest) turns its attitude about a
// horizontal axis only, so the heading stays, and forgets what the attitude was correlated with;
// the trail pose that holds a frame becomes a copy of the current attitude, the empty slot keeps its
// placeholder variance.
TEST(EkfInitializeOrientation, LevellingAgainKeepsTheHeadingAndDropsTheCorrelations) {
  OdometryParameters parameters;
  parameters.cameraTrailLength = 2;
  const auto ekf = createEKF(parameters);
  ekf->initializeOrientation(Eigen::Vector3d(0, 0, kGravity), kVariance);
  Eigen::VectorXd x = ekf->state();
  const EkfStateLayout& layout = ekf->layout();
  const int ori = layout.orientationIndex(-1);
  // Turned by 0.7 rad about the vertical, slightly tilted.
  const Eigen::Quaterniond worldFromImu =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitX());
  const Eigen::Quaterniond before = worldFromImu.conjugate();
  x.segment<4>(ori) << before.w(), before.x(), before.y(), before.z();
  ekf->setState(x);
  for (int k = 0; k < 5; ++k) {
    ekf->predict(Eigen::Vector3d(0.01, -0.02, 0.03), Eigen::Vector3d(0.2, -0.1, kGravity), 0.01 * k);
  }
  ekf->augmentCameraTrail(-1);
  const Eigen::MatrixXd P = ekf->covariance();
  ASSERT_GT(P.block(layout.index(EkfVariable::VEL), ori, 3, 4).norm(), 0.0) << "a correlated start";

  const Eigen::Matrix3d previous = util::quaternionToRotationMatrix(ekf->getOrientation());
  const Eigen::Vector3d acc(0.3, 0.2, kGravity);
  ekf->initializeOrientation(acc, kVariance);
  const Eigen::Vector4d q = ekf->getOrientation();
  const Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(q);
  EXPECT_TRUE((rotation * Eigen::Vector3d::UnitZ()).isApprox(acc.normalized(), 1e-12));
  // R(q) maps world vectors into the IMU frame, so this is the turn in the world.
  const Eigen::AngleAxisd turn(previous.transpose() * rotation);
  EXPECT_NEAR(turn.axis().z() * turn.angle(), 0.0, 1e-12) << "no turn about the vertical";
  EXPECT_EQ(ekf->getTrailOrientation(0), q);
  EXPECT_EQ(ekf->getTrailOrientation(1), q);

  const Eigen::MatrixXd after = ekf->covariance();
  const Eigen::Matrix4d block = kVariance * kNoiseScaleSquared * Eigen::Matrix4d::Identity();
  const int frame = layout.orientationIndex(0);
  const int empty = layout.orientationIndex(1);
  for (int row : {ori, frame}) {
    for (int column = 0; column < after.cols(); ++column) {
      if (column >= ori && column < ori + 4) continue;
      if (column >= frame && column < frame + 4) continue;
      ASSERT_EQ(after.block(row, column, 4, 1).norm(), 0.0) << "column " << column;
    }
    EXPECT_EQ(after.block(row, ori, 4, 4), block);
    EXPECT_EQ(after.block(row, frame, 4, 4), block);
  }
  EXPECT_EQ(after.block(empty, empty, 4, 4), P.block(empty, empty, 4, 4));
}

class EkfStationary : public testing::Test {
 protected:
  // A level filter at rest, started at t = 0 and stepped once while moving.
  std::unique_ptr<EKF> startedFilter(const OdometryParameters& parameters) {
    auto ekf = createEKF(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, kGravity), 1e-3);
    step(*ekf, gyroAtRest_);
    step(*ekf, gyroAtRest_);
    return ekf;
  }

  void step(EKF& ekf, const Eigen::Vector3d& gyro) {
    ekf.predict(gyro, accAtRest_, t_);
    t_ += 0.01;
  }

  double t_ = 0.0;
  const Eigen::Vector3d gyroAtRest_{0.002, -0.001, 0.003};
  const Eigen::Vector3d accAtRest_{0.0, 0.0, kGravity};
};

// With the defaults the first stationary sample applies the zero-velocity and gyroscope-bias
// updates; during the period only the bias uncertainty grows and the mean stands still.
TEST_F(EkfStationary, HoldsTheMeanAndGrowsOnlyTheBiasUncertainty) {
  OdometryParameters parameters;
  const auto ekf = startedFilter(parameters);
  Eigen::VectorXd x = ekf->state();
  x.segment<3>(3) << 0.01, -0.02, 0.005;
  ekf->setState(x);
  const double velocityVarianceBefore = ekf->covariance()(3, 3);

  ekf->setImuStationary(true);
  step(*ekf, gyroAtRest_);
  EXPECT_LT(ekf->getVelocity().norm(), 1e-6);
  EXPECT_LT(ekf->covariance()(3, 3), 1e-3 * velocityVarianceBefore);
  // The reading measures the bias directly; with the default variances it moves a little.
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(ekf->getBGA()(k) * gyroAtRest_(k), 0.0) << k;
    EXPECT_LT(std::abs(ekf->getBGA()(k)), std::abs(gyroAtRest_(k))) << k;
  }

  const Eigen::VectorXd xStill = ekf->state();
  const Eigen::MatrixXd PStill = ekf->covariance();
  for (int i = 0; i < 5; ++i) step(*ekf, gyroAtRest_);
  EXPECT_EQ(ekf->state(), xStill);
  Eigen::MatrixXd difference = ekf->covariance() - PStill;
  EXPECT_GT(difference.block(10, 10, 3, 3).trace(), 0.0);
  EXPECT_GT(difference.block(13, 13, 3, 3).trace(), 0.0);
  difference.block<6, 6>(10, 10).setZero();
  EXPECT_EQ(difference.cwiseAbs().maxCoeff(), 0.0);
}

// When motion resumes, the release update pulls the state towards the averaged specific force:
// a reading that disagrees with the state's tilt moves orientation and accelerometer bias.
TEST_F(EkfStationary, ReleaseUpdateReconcilesTheStateWithTheAveragedForce) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    OdometryParameters parameters = layoutParameters(c);
    t_ = 0.0;
    const auto ekf = startedFilter(parameters);
    const Eigen::Vector3d tiltedAcc = Eigen::Vector3d(0.1, -0.05, 1.0).normalized() * kGravity;
    ekf->setImuStationary(true);
    for (int i = 0; i < 50; ++i) ekf->predict(gyroAtRest_, tiltedAcc, (t_ += 0.01));

    auto mismatch = [&]() {
      const Eigen::Vector3d up =
          util::quaternionToRotationMatrix(ekf->getOrientation()).col(2) * kGravity;
      return (ekf->getBAA() - ekf->getBAT().cwiseProduct(tiltedAcc) + up).norm();
    };
    const double before = mismatch();
    ASSERT_GT(before, 0.5);
    const Eigen::VectorXd batBefore = ekf->getBAT();
    ekf->setImuStationary(false);
    ekf->predict(gyroAtRest_, tiltedAcc, (t_ += 0.01));
    EXPECT_LT(mismatch(), 0.1 * before);
    EXPECT_LT(ekf->getVelocity().norm(), 1e-4);
    if (c.noiseInitialBAT > 0.0) {
      EXPECT_NE(ekf->getBAT(), batBefore);
    }
  }
}

TEST_F(EkfStationary, WithoutReleaseUpdateOnlyThePeriodStartUpdates) {
  auto velocityVarianceAfterResuming = [this](bool releaseUpdate) {
    OdometryParameters parameters;
    parameters.imuStationaryReleaseUpdate = releaseUpdate;
    t_ = 0.0;
    const auto ekf = startedFilter(parameters);
    ekf->setImuStationary(true);
    step(*ekf, gyroAtRest_);
    const Eigen::MatrixXd atStart = ekf->covariance();
    step(*ekf, gyroAtRest_);
    step(*ekf, gyroAtRest_);
    // Bias-only propagation, no further update: the velocity block keeps its value.
    EXPECT_EQ(ekf->covariance().block(3, 3, 3, 3), atStart.block(3, 3, 3, 3));
    ekf->setImuStationary(false);
    step(*ekf, gyroAtRest_);
    return ekf->covariance()(3, 3) - atStart(3, 3);
  };
  const double withoutRelease = velocityVarianceAfterResuming(false);
  const double withRelease = velocityVarianceAfterResuming(true);
  // Only the propagation adds to it without the release; the release's zero-velocity update
  // removes most of what was there.
  EXPECT_GT(withoutRelease, 0.0);
  EXPECT_LT(withRelease, 0.0);
}

TEST_F(EkfStationary, ReleaseUpdateWithMovingMeanIsABrokenInvariantMidRun) {
  OdometryParameters parameters;
  // Stationarity detection is off, so construction accepts this; the flag arrives anyway.
  parameters.imuStationaryBiasOnlyPropagation = false;
  const auto ekf = startedFilter(parameters);
  ekf->setImuStationary(true);
  EXPECT_DEATH(step(*ekf, gyroAtRest_), "Quillmere ERROR: .*ekf_propagation.cpp:[0-9]+");
}

}  // namespace
}  // namespace odometry
