#include "codegen/odometry_parameters.hpp"
#include "odometry/ekf.hpp"
#include "util/chi_square.hpp"
#include "util/pose_math.hpp"

#include "support/numeric_jacobian.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace odometry {
namespace {

constexpr double kGravity = 9.819;

// A random symmetric positive definite covariance on a small trail, so updates couple blocks.
Eigen::MatrixXd randomCovariance(int dim, unsigned seed, double scale) {
  std::srand(seed);
  const Eigen::MatrixXd root = Eigen::MatrixXd::Random(dim, dim);
  return scale * (root * root.transpose() / dim + 0.1 * Eigen::MatrixXd::Identity(dim, dim));
}

std::unique_ptr<EKF> coupledFilter(const OdometryParameters& parameters, unsigned seed) {
  auto ekf = createEKF(parameters);
  const int dim = ekf->getStateDimension();
  const double scale = parameters.noiseScale * parameters.noiseScale;
  ekf->setCovariance(randomCovariance(dim, seed, 1e-2 * scale));
  Eigen::VectorXd x = ekf->state();
  x.head<3>() << 0.5, -1.0, 2.0;
  x.segment<3>(3) << 0.2, 0.1, 0.0;
  ekf->setState(x);
  return ekf;
}

OdometryParameters smallTrail() {
  OdometryParameters parameters;
  parameters.cameraTrailLength = 4;
  return parameters;
}

TEST(EkfUpdate, PositionUpdateMovesByTheVarianceRatioAndLeavesUncoupledEntries) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::VectorXd x = ekf->state();
  const double prior = ekf->covariance()(0, 0);
  const double variance = 4e-10;
  const double scaled = variance * 500.0 * 500.0;
  ekf->positionUpdate(Eigen::Vector3d(1.0, -2.0, 0.5), -1, variance);
  const Eigen::Vector3d expected = prior / (prior + scaled) * Eigen::Vector3d(1.0, -2.0, 0.5);
  EXPECT_TRUE(ekf->getPosition().isApprox(expected, 1e-12)) << ekf->getPosition().transpose();
  EXPECT_EQ(ekf->state().tail(ekf->getStateDimension() - 3), x.tail(x.size() - 3));
  EXPECT_NEAR(ekf->covariance()(0, 0), prior * scaled / (prior + scaled), 1e-12 * prior);
}

TEST(EkfUpdate, PositionUpdateOfATrailPoseMovesThatPose) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  ekf->positionUpdate(Eigen::Vector3d(3.0, 0.0, 0.0), 2, 1e-6);
  EXPECT_NEAR(ekf->getTrailPosition(2).x(), 3.0, 1e-9);
  EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->getTrailPosition(1), Eigen::Vector3d::Zero());
}

// The same measurements through the standard and the Joseph covariance forms.
TEST(EkfUpdate, JosephAndStandardFormsAgree) {
  std::mt19937 engine(7);
  std::normal_distribution<double> normal;
  const int rows = 6;
  const int columns = 30;
  Eigen::MatrixXd H(rows, columns);
  for (int i = 0; i < H.size(); ++i) H(i) = normal(engine);
  Eigen::VectorXd predicted(rows), measured(rows);
  for (int i = 0; i < rows; ++i) {
    predicted(i) = normal(engine);
    measured(i) = predicted(i) + 0.01 * normal(engine);
  }

  auto run = [&](bool joseph) {
    OdometryParameters parameters = smallTrail();
    parameters.useJosephForm = joseph;
    auto ekf = coupledFilter(parameters, 3);
    ekf->visualUpdate(H, predicted, measured, 0.02);
    ekf->positionUpdate(Eigen::Vector3d(0.4, -0.9, 2.1), 1, 1e-3);
    ekf->orientationUpdate(Eigen::Vector4d(0.99, 0.1, 0.0, -0.05).normalized(), 1e-3);
    ekf->velocityUpdate(Eigen::Vector3d(0.1, 0.1, 0.1), 1e-2);
    ekf->poseUpdates(
        {{Eigen::Vector3d(0.5, -1.0, 2.0), Eigen::Vector4d(1, 0, 0, 0), 0}}, true, 1e-3);
    return ekf;
  };
  const auto standard = run(false);
  const auto joseph = run(true);
  EXPECT_TRUE(standard->state().isApprox(joseph->state(), 1e-12));
  EXPECT_TRUE(standard->covariance().isApprox(joseph->covariance(), 1e-9))
      << (standard->covariance() - joseph->covariance()).cwiseAbs().maxCoeff();
}

// A gating test before an update must leave the update exactly as without it, also when H or
// the covariance changed in between (the test's products may only be reused for the same inputs).
TEST(EkfUpdate, TestBeforeUpdateLeavesTheUpdateUnchanged) {
  std::mt19937 engine(11);
  std::normal_distribution<double> normal;
  OdometryParameters parameters = smallTrail();
  const int rows = 8;
  const int columns = createEKF(parameters)->getStateDimension();
  Eigen::MatrixXd H(rows, columns);
  for (int i = 0; i < H.size(); ++i) H(i) = normal(engine);
  Eigen::MatrixXd otherH = H;
  otherH(3, 5) += 1e-3;
  const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
  Eigen::VectorXd measured(rows);
  for (int i = 0; i < rows; ++i) measured(i) = 0.01 * normal(engine);

  const Eigen::MatrixXd otherCovariance = randomCovariance(columns, 29, 1e-2);
  struct Case {
    const char* name;
    const Eigen::MatrixXd* tested;
    std::function<void(EKF&)> between;  // what changes the covariance between test and update
  };
  const Case cases[] = {
      {"same H", &H, nullptr},
      {"other H", &otherH, nullptr},
      {"velocity update",
       &H,
       [](EKF& ekf) { ekf.velocityUpdate(Eigen::Vector3d(0.1, 0, 0), 1e-2); }},
      {"propagation",
       &H,
       [](EKF& ekf) {
         ekf.predict(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, kGravity), 0.0);
         ekf.predict(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, kGravity), 0.01);
       }},
      {"trail",
       &H,
       [](EKF& ekf) {
         // The first sample only starts the clock the trail needs.
         ekf.predict(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, kGravity), 0.0);
         ekf.augmentCameraTrail(-1);
       }},
      {"covariance set", &H, [&](EKF& ekf) { ekf.setCovariance(otherCovariance); }},
      {"biases cleared", &H, [](EKF& ekf) { ekf.clearImuBiasCovariance(); }},
  };
  auto run = [&](const Eigen::MatrixXd* tested, const std::function<void(EKF&)>& between) {
    auto ekf = coupledFilter(parameters, 13);
    if (tested != nullptr) ekf->testMeasurement(*tested, predicted, measured, 0.05, -1.0);
    if (between) between(*ekf);
    ekf->visualUpdate(H, predicted, measured, 0.02);
    return ekf;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tested = run(c.tested, c.between);
    const auto untested = run(nullptr, c.between);
    EXPECT_EQ(tested->state(), untested->state());
    EXPECT_EQ(tested->covariance(), untested->covariance());
  }
}

// A track-shaped Jacobian on `layout` in both forms: five row pairs on the current pose and trail
// poses (one pose twice), with or without the shared column and the point part.
FactoredJacobian randomFactoredJacobian(const EkfStateLayout& layout,
                                        bool shared,
                                        bool point,
                                        std::mt19937& engine,
                                        Eigen::MatrixXd& H) {
  std::normal_distribution<double> normal;
  const int columns = static_cast<int>(layout.dimension());
  const int pairs = 5;
  FactoredJacobian factors;
  factors.positionBlocks.resize(2 * pairs, 3);
  factors.orientationBlocks.resize(2 * pairs, 4);
  H = Eigen::MatrixXd::Zero(2 * pairs, columns);
  for (int i = 0; i < pairs; ++i) {
    // The current pose (position and orientation apart) and trail poses, one twice.
    const int pose = i == 0 ? -1 : std::min(i, 3);
    factors.positionColumns.push_back(layout.positionIndex(pose));
    factors.orientationColumns.push_back(layout.orientationIndex(pose));
    for (int k = 0; k < factors.positionBlocks.cols(); ++k) {
      factors.positionBlocks.middleRows<2>(2 * i).col(k) << normal(engine), normal(engine);
    }
    for (int k = 0; k < factors.orientationBlocks.cols(); ++k) {
      factors.orientationBlocks.middleRows<2>(2 * i).col(k) << normal(engine), normal(engine);
    }
    H.middleRows<2>(2 * i).middleCols<3>(layout.positionIndex(pose)) +=
        factors.positionBlocks.middleRows<2>(2 * i);
    H.middleRows<2>(2 * i).middleCols<4>(layout.orientationIndex(pose)) +=
        factors.orientationBlocks.middleRows<2>(2 * i);
  }
  if (shared) {
    factors.sharedColumn = layout.index(EkfVariable::SFT);
    factors.sharedValues = Eigen::VectorXd::NullaryExpr(2 * pairs, [&] { return normal(engine); });
    H.col(factors.sharedColumn) += factors.sharedValues;
  }
  if (point) {
    factors.pointFirst = layout.positionIndex(0);
    factors.pointCount = layout.orientationIndex(3) + 4 - factors.pointFirst;
    factors.pointRows.resize(2 * pairs, 3);
    factors.pointDerivative.setZero(3, columns);
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 2 * pairs; ++i) factors.pointRows(i, k) = normal(engine);
      for (Eigen::Index j = 0; j < factors.pointCount; ++j) {
        factors.pointDerivative(k, factors.pointFirst + j) = normal(engine);
      }
    }
    // The point need not move with every pose of its range: a gap in its columns.
    factors.pointDerivative.middleCols(layout.positionIndex(2), 3).setZero();
    factors.pointDerivative.middleCols(layout.orientationIndex(2), 4).setZero();
    H += factors.pointRows * factors.pointDerivative;
  }
  return factors;
}

// The factored test must gate as the dense one and leave the same products for the update that
// follows, with and without the shared column and the point part.
TEST(EkfTestMeasurement, FactoredTestAgreesWithTheDenseOne) {
  std::mt19937 engine(17);
  std::normal_distribution<double> normal;
  OdometryParameters parameters = smallTrail();
  parameters.estimateImuCameraTimeShift = true;
  const EkfStateLayout layout(parameters);
  for (const bool shared : {false, true}) {
    for (const bool point : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (shared ? "shared column" : "") << (point ? ", point part" : ""));
      Eigen::MatrixXd H;
      const FactoredJacobian factors = randomFactoredJacobian(layout, shared, point, engine, H);
      const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(H.rows());
      Eigen::VectorXd direction(H.rows());
      for (Eigen::Index i = 0; i < H.rows(); ++i) direction(i) = normal(engine);
      // From well inside the gate to far outside it.
      std::vector<int> codes;
      for (const double size : {1e-4, 1e-3, 1e-2, 1e-1, 1.0}) {
        const Eigen::VectorXd measured = size * direction;
        auto dense = coupledFilter(parameters, 23);
        auto factored = coupledFilter(parameters, 23);
        codes.push_back(dense->testMeasurement(H, predicted, measured, 0.01, -1.0));
        EXPECT_EQ(factored->testFactoredMeasurement(H, factors, predicted, measured, 0.01, -1.0),
                  codes.back())
            << "residual size " << size;
        dense->visualUpdate(H, predicted, measured, 0.02);
        factored->visualUpdate(H, predicted, measured, 0.02);
        EXPECT_TRUE(factored->state().isApprox(dense->state(), 1e-10));
        EXPECT_TRUE(factored->covariance().isApprox(dense->covariance(), 1e-10));
      }
      EXPECT_EQ(codes.front(), 0);
      EXPECT_EQ(codes.back(), 3);
    }
  }
}

// A covariance that is not positive semi-definite (a broken filter) makes the first pivot of the
// innovation covariance fail; the factored test must then finish its products and gate as the
// dense one's pivoting factorisation does.
TEST(EkfTestMeasurement, FactoredTestFallsBackLikeTheDenseOneOnAnIndefiniteCovariance) {
  std::mt19937 engine(29);
  std::normal_distribution<double> normal;
  OdometryParameters parameters = smallTrail();
  parameters.estimateImuCameraTimeShift = true;
  const EkfStateLayout layout(parameters);
  Eigen::MatrixXd H;
  const FactoredJacobian factors = randomFactoredJacobian(layout, true, true, engine, H);
  const double sigma = 0.01;
  auto indefinite = [&] {
    auto ekf = coupledFilter(parameters, 31);
    const double scale = parameters.noiseScale * parameters.noiseScale;
    const Eigen::VectorXd u = H.row(0).transpose();
    const double excess = u.dot(ekf->covariance() * u) + 2.0 * sigma * sigma * scale;
    const Eigen::MatrixXd lowered =
        ekf->covariance() - excess / std::pow(u.squaredNorm(), 2) * u * u.transpose();
    ekf->setCovariance(lowered);
    return ekf;
  };
  const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(H.rows());
  for (const double size : {1e-4, 1e-2, 1.0}) {
    SCOPED_TRACE(::testing::Message() << "residual size " << size);
    Eigen::VectorXd measured(H.rows());
    for (Eigen::Index i = 0; i < H.rows(); ++i) measured(i) = size * normal(engine);
    auto dense = indefinite();
    auto factored = indefinite();
    EXPECT_EQ(factored->testFactoredMeasurement(H, factors, predicted, measured, sigma, -1.0),
              dense->testMeasurement(H, predicted, measured, sigma, -1.0));
    dense->visualUpdate(H, predicted, measured, 2.0 * sigma);
    factored->visualUpdate(H, predicted, measured, 2.0 * sigma);
    EXPECT_TRUE(factored->state().isApprox(dense->state(), 1e-10));
    EXPECT_TRUE(factored->covariance().isApprox(dense->covariance(), 1e-10));
  }
}

TEST(EkfTestMeasurement, ReturnsTheFirstFailingTest) {
  const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(2, 3);
  const Eigen::Vector2d predicted(0.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Eigen::Vector2d measured;
    double sigma;
    double threshold;
    int expected;
  };
  // Prior position deviation 0.005 and sigma 0.01: a residual of 0.1 is about 9 deviations.
  const Case cases[] = {
      {"both tests off", {100.0, -100.0}, -1.0, -1.0, 0},
      {"zero threshold and a residual", {1e-9, 0.0}, -1.0, 0.0, 2},
      {"zero threshold and no residual", {0.0, 0.0}, -1.0, 0.0, 0},
      {"inside both", {0.001, 0.002}, 0.01, 0.05, 0},
      {"RMS fails first", {0.1, 0.1}, 0.01, 0.05, 2},
      {"only the chi-square test fails", {0.1, 0.1}, 0.01, 1.0, 3},
      {"chi-square alone", {0.1, 0.1}, 0.01, -1.0, 3},
      {"non-finite residual with the tests off", {nan, 0.0}, -1.0, -1.0, 3},
      {"infinite residual", {std::numeric_limits<double>::infinity(), 0.0}, 0.01, 1.0, 3},
  };
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covariance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ekf->testMeasurement(H, predicted, c.measured, c.sigma, c.threshold), c.expected);
  }
  EXPECT_EQ(ekf->state(), x);
  EXPECT_EQ(ekf->covariance(), P);
}

// The gate must not depend on the noise scale, which multiplies prior and noise alike.
TEST(EkfTestMeasurement, GatingDoesNotDependOnTheNoiseScale) {
  std::mt19937 engine(11);
  std::normal_distribution<double> normal;
  const int rows = 8;
  const int columns = 40;
  std::vector<Eigen::MatrixXd> jacobians;
  std::vector<Eigen::VectorXd> residuals;
  for (int k = 0; k < 40; ++k) {
    Eigen::MatrixXd H(rows, columns);
    for (int i = 0; i < H.size(); ++i) H(i) = normal(engine);
    Eigen::VectorXd y(rows);
    for (int i = 0; i < rows; ++i) y(i) = (k % 8 + 1) * 0.5 * normal(engine);
    jacobians.push_back(H);
    residuals.push_back(y);
  }
  auto results = [&](double noiseScale) {
    OdometryParameters parameters = smallTrail();
    parameters.noiseScale = noiseScale;
    const auto ekf = coupledFilter(parameters, 5);
    std::vector<int> codes;
    for (size_t k = 0; k < jacobians.size(); ++k) {
      codes.push_back(
          ekf->testMeasurement(jacobians[k], Eigen::VectorXd::Zero(rows), residuals[k], 1.0, -1.0));
    }
    return codes;
  };
  const std::vector<int> reference = results(500.0);
  EXPECT_NE(std::count(reference.begin(), reference.end(), 0), 0);
  EXPECT_NE(std::count(reference.begin(), reference.end(), 3), 0);
  EXPECT_EQ(results(1000.0), reference);
  EXPECT_EQ(results(1.0), reference);
}

// With H = 0 the statistic is |y|² / sigma², so the bound can be probed directly, also past the
// end of the table.
TEST(EkfTestMeasurement, ChiSquareBoundHoldsBeyondTheTable) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  auto codeFor = [&](int rows, double statistic) {
    Eigen::VectorXd measured = Eigen::VectorXd::Constant(rows, std::sqrt(statistic / rows));
    return ekf->testMeasurement(
        Eigen::MatrixXd::Zero(rows, 3), Eigen::VectorXd::Zero(rows), measured, 1.0, -1.0);
  };
  for (int rows : {1, 200, 201, 250, 400}) {
    SCOPED_TRACE(rows);
    const double bound = util::chiSquare95Quantile(rows);
    EXPECT_EQ(codeFor(rows, 0.999 * bound), 0);
    EXPECT_EQ(codeFor(rows, 1.001 * bound), 3);
  }
}

TEST(EkfUpdate, VisualUpdateRenormalizesEveryOrientation) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = coupledFilter(parameters, 9);
  const int dim = ekf->getStateDimension();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, dim);
  H.block<4, 4>(0, 17 + 3).setIdentity();  // trail pose 0's quaternion
  ekf->visualUpdate(H, Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector4d(0.7, 0.7, 0.1, 0.0), 0.01);
  EXPECT_NEAR(ekf->getOrientation().norm(), 1.0, 1e-12);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(ekf->getTrailOrientation(i).norm(), 1.0, 1e-12) << i;
}

// A time shift that is only considered keeps its value and variance through an update that
// measures it, while everything else, its correlations included, takes the update a gain with a
// zero time-shift row gives (Schmidt), here computed densely in the Joseph form. Estimated, the
// shift takes the plain update.
TEST(EkfUpdate, ConsideredTimeShiftKeepsItsValueAndVariance) {
  OdometryParameters parameters = smallTrail();
  parameters.noiseInitialSFT = 0.01;  // so the bound plays no part
  const int sft = 16;
  std::mt19937 engine(5);
  std::normal_distribution<double> normal;
  auto filter = [&] {
    auto ekf = coupledFilter(parameters, 11);
    ekf->setTimeShift(0.002, ekf->covariance()(sft, sft));
    return ekf;
  };
  const int dim = filter()->getStateDimension();
  Eigen::MatrixXd H(4, dim);
  for (int i = 0; i < H.size(); ++i) H(i) = normal(engine);
  H.col(sft) *= 30.0;  // the image velocities: the shift matters
  const Eigen::Vector4d predicted(0.1, -0.2, 0.05, 0.3);
  const Eigen::Vector4d measured(0.12, -0.17, 0.02, 0.31);
  const double sigma = 0.01;

  const auto prior = filter();
  const Eigen::MatrixXd P = prior->covariance();
  const double s = parameters.noiseScale * parameters.noiseScale;
  const Eigen::MatrixXd R = sigma * sigma * s * Eigen::MatrixXd::Identity(4, 4);
  Eigen::MatrixXd K = P * H.transpose() * (H * P * H.transpose() + R).inverse();
  for (bool estimated : {true, false}) {
    SCOPED_TRACE(estimated);
    if (!estimated) K.row(sft).setZero();
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(dim, dim) - K * H;
    const Eigen::MatrixXd expectedP = A * P * A.transpose() + K * R * K.transpose();
    const Eigen::VectorXd expectedX = prior->state() + K * (measured - predicted);

    const auto ekf = filter();
    ekf->setTimeShiftEstimated(estimated);
    ekf->visualUpdate(H, predicted, measured, sigma);
    EXPECT_TRUE(ekf->covariance().isApprox(expectedP, 1e-9))
        << (ekf->covariance() - expectedP).cwiseAbs().maxCoeff();
    // Orientations are renormalised after the update; positions, velocity, biases and the shift
    // are not.
    EXPECT_TRUE(ekf->state().head<6>().isApprox(expectedX.head<6>(), 1e-12));
    EXPECT_NEAR(ekf->getTimeShift(), expectedX(sft), 1e-15);
    if (!estimated) {
      EXPECT_EQ(ekf->getTimeShift(), 0.002);
      EXPECT_EQ(ekf->getTimeShiftVariance(), P(sft, sft));
    }
  }
}

// However strongly a measurement pulls, an estimated shift stays within three initial deviations
// of zero, and so does one handed over; a handed-over shift is uncorrelated with the rest.
TEST(EkfUpdate, TimeShiftStaysWithinItsBound) {
  OdometryParameters parameters = smallTrail();
  parameters.noiseInitialSFT = 0.01;
  const int sft = 16;
  for (double pull : {1.0, -1.0}) {
    SCOPED_TRACE(pull);
    const auto ekf = coupledFilter(parameters, 13);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, ekf->getStateDimension());
    H(0, sft) = 1.0;
    ekf->visualUpdate(H, Eigen::VectorXd::Zero(1), Eigen::VectorXd::Constant(1, pull), 1e-4);
    EXPECT_EQ(ekf->getTimeShift(), 0.03 * pull);

    ekf->setTimeShift(0.5 * pull, 4e-6);
    EXPECT_EQ(ekf->getTimeShift(), 0.03 * pull);
    EXPECT_EQ(ekf->getTimeShiftVariance(), 4e-6);
    Eigen::VectorXd correlations = ekf->covariance().col(sft);
    correlations(sft) = 0.0;
    EXPECT_TRUE(correlations.isZero(0.0));
  }
}

// The step of an update, measured in the prior's own deviations, never exceeds the bound: a
// residual it already meets keeps the given noise, a larger one gets the least noise that takes
// the step to exactly the bound (checked densely), with the batch and the single update alike.
TEST(EkfUpdate, BoundedVisualNoiseLimitsTheStepToTheGivenDeviations) {
  OdometryParameters parameters = smallTrail();
  std::mt19937 engine(3);
  std::normal_distribution<double> normal;
  const auto reference = coupledFilter(parameters, 17);
  const int dim = reference->getStateDimension();
  Eigen::MatrixXd H(6, dim);
  for (int i = 0; i < H.size(); ++i) H(i) = normal(engine);
  Eigen::VectorXd direction(6);
  for (int i = 0; i < 6; ++i) direction(i) = normal(engine);
  const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(6);
  const double sigma = 1e-3;
  const double bound = 3.0;
  const Eigen::MatrixXd P = reference->covariance();
  const Eigen::MatrixXd Pinverse = P.inverse();
  const double s = parameters.noiseScale * parameters.noiseScale;
  const auto stepDeviations = [&](const Eigen::VectorXd& y, double noise) {
    const Eigen::MatrixXd S =
        H * P * H.transpose() + noise * noise * s * Eigen::MatrixXd::Identity(6, 6);
    const Eigen::VectorXd step = P * H.transpose() * S.ldlt().solve(y);
    // The covariance is kept scaled by the noise scale², the state is not.
    return std::sqrt(s * step.dot(Pinverse * step));
  };
  struct Case {
    const char* name;
    double residual;
    bool bounded;
  };
  const Case cases[] = {
      {"within the bound", 1e-4, false},
      {"beyond it", 1.0, true},
      {"far beyond it", 50.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::VectorXd measured = c.residual * direction;
    const auto ekf = coupledFilter(parameters, 17);
    const double noise = ekf->boundedVisualNoise(H, predicted, measured, sigma, bound);
    if (!c.bounded) {
      EXPECT_EQ(noise, sigma);
      EXPECT_LT(stepDeviations(measured, sigma), bound);
      continue;
    }
    EXPECT_GT(stepDeviations(measured, sigma), bound);
    EXPECT_GT(noise, sigma);
    EXPECT_NEAR(stepDeviations(measured, noise), bound, 2e-3 * bound);
    EXPECT_LE(stepDeviations(measured, noise), bound);
    ekf->visualUpdate(H, predicted, measured, noise);
    const Eigen::VectorXd step = ekf->state().head<6>() - reference->state().head<6>();
    const Eigen::VectorXd expected =
        (P * H.transpose() *
         (H * P * H.transpose() + noise * noise * s * Eigen::MatrixXd::Identity(6, 6))
             .ldlt()
             .solve(measured))
            .head<6>();
    EXPECT_TRUE(step.isApprox(expected, 1e-9));
  }
}

// A camera at the current position, looking along world z, sees a landmark; its position is
// known to a metre, and the landmark's image is measured where it lies from 0.5 m away. One
// linearisation at the prior misses the measurement; iterated, the update lands on it, with the
// covariance of the last linearisation. A relinearisation that fails leaves the filter as it was.
TEST(EkfUpdate, IteratedVisualUpdateConvergesOnTheMeasurement) {
  const Eigen::Vector3d landmark(1.5, -1.0, 3.0);
  const auto project = [&](const EKF& ekf, Eigen::MatrixXd& H, Eigen::VectorXd& predicted) {
    const Eigen::Vector3d d = landmark - ekf.getPosition();
    predicted = d.head<2>() / d.z();
    H = Eigen::MatrixXd::Zero(2, 3);
    H << -1.0 / d.z(), 0.0, d.x() / (d.z() * d.z()),  //
        0.0, -1.0 / d.z(), d.y() / (d.z() * d.z());
    return true;
  };
  // The filter keeps a reference to its parameters.
  static const OdometryParameters parameters = smallTrail();
  const auto filter = [] {
    auto ekf = createEKF(parameters);
    Eigen::MatrixXd P = ekf->covariance();
    P.topLeftCorner<3, 3>() = 500.0 * 500.0 * Eigen::Matrix3d::Identity();
    ekf->setCovariance(P);
    return ekf;
  };
  Eigen::VectorXd measured(2);
  {
    const Eigen::Vector3d d = landmark - Eigen::Vector3d(0.4, -0.3, 1.0);
    measured = d.head<2>() / d.z();
  }
  const double sigma = 1e-6;
  Eigen::MatrixXd H;
  Eigen::VectorXd predicted;

  const auto single = filter();
  project(*single, H, predicted);
  single->visualUpdate(H, predicted, measured, sigma);
  project(*single, H, predicted);
  EXPECT_GT((predicted - measured).norm(), 1e-4) << "the measurement is too nearly linear";

  const auto iterated = filter();
  const Eigen::MatrixXd prior = iterated->covariance();
  Eigen::MatrixXd lastH;
  project(*iterated, H, predicted);
  ASSERT_TRUE(iterated->iteratedVisualUpdate(
      H, predicted, measured, sigma, 6, [&](Eigen::MatrixXd& h, Eigen::VectorXd& p) {
        project(*iterated, h, p);
        lastH = h;
        return true;
      }));
  project(*iterated, H, predicted);
  EXPECT_LT((predicted - measured).norm(), 1e-7);
  const Eigen::MatrixXd P3 = prior.topLeftCorner<3, 3>();
  const Eigen::Matrix2d S =
      lastH * P3 * lastH.transpose() + sigma * sigma * 500.0 * 500.0 * Eigen::Matrix2d::Identity();
  const Eigen::Matrix3d expected = P3 - P3 * lastH.transpose() * S.inverse() * lastH * P3;
  const Eigen::Matrix3d posterior = iterated->covariance().topLeftCorner<3, 3>();
  EXPECT_TRUE(posterior.isApprox(expected, 1e-6)) << posterior << "\n" << expected;

  const auto failing = filter();
  const Eigen::VectorXd state = failing->state();
  int calls = 0;
  project(*failing, H, predicted);
  EXPECT_FALSE(failing->iteratedVisualUpdate(
      H, predicted, measured, sigma, 6, [&](Eigen::MatrixXd& h, Eigen::VectorXd& p) {
        project(*failing, h, p);
        return ++calls < 2;
      }));
  EXPECT_EQ(failing->state(), state);
  EXPECT_EQ(failing->covariance(), prior);
}

TEST(EkfUpdate, OrientationUpdateComparesWithTheNearerSignOfTheMeasurement) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::Vector4d q = Eigen::Vector4d(0.8, 0.2, -0.4, 0.4).normalized();
  Eigen::VectorXd x = ekf->state();
  x.segment<4>(6) = q;
  ekf->setState(x);
  ekf->orientationUpdate(-q, 1e-4);
  EXPECT_TRUE(ekf->getOrientation().isApprox(q, 1e-12)) << ekf->getOrientation().transpose();

  // A measurement orthogonal to the state is a tie: its negative is used.
  x.segment<4>(6) << 1, 0, 0, 0;
  ekf->setState(x);
  ekf->orientationUpdate(Eigen::Vector4d(0, 1, 0, 0), 1e-4);
  EXPECT_LT(ekf->getOrientation()(1), -0.1) << ekf->getOrientation().transpose();
}

TEST(EkfUpdate, UpdatesThatSymmetrizeLeaveAnExactlySymmetricCovariance) {
  OdometryParameters parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 13);
  Eigen::MatrixXd P = ekf->covariance();
  P(0, 5) += 1e-9;  // a small asymmetry, as rounding leaves
  ekf->setCovariance(P);
  ekf->positionUpdate(Eigen::Vector3d(1, 1, 1), -1, 1e-3);
  EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
  ekf->orientationUpdate(Eigen::Vector4d(1, 0, 0, 0), 1e-3);
  EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
}

TEST(EkfUpdate, ZeroAltitudeUpdatePullsHeightTowardsZero) {
  OdometryParameters parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 19);
  const Eigen::Vector3d before = ekf->getPosition();
  ekf->zeroAltitudeUpdate(1e-8);
  EXPECT_LT(std::abs(ekf->getPosition().z()), 1e-3 * std::abs(before.z()));
}

TEST(EkfUpdate, PseudoVelocityUpdateActsOnHorizontalSpeedOnly) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  Eigen::VectorXd x = ekf->state();
  x.segment<3>(3) << 0.0, 0.0, 1.5;
  ekf->setState(x);
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->pseudoVelocityUpdate(0.0, 1e-4);
  EXPECT_EQ(ekf->state(), x);
  EXPECT_EQ(ekf->covariance(), P);

  x.segment<3>(3) << 3.0, 4.0, 1.5;
  ekf->setState(x);
  ekf->pseudoVelocityUpdate(1.0, 1e-6);
  const Eigen::Vector3d v = ekf->getVelocity();
  EXPECT_NEAR(v.head<2>().norm(), 1.0, 1e-3);
  EXPECT_NEAR(v.x() / v.y(), 0.75, 1e-9) << "the direction is kept";
  EXPECT_EQ(v.z(), 1.5);
}

// Called once per IMU sample, every 0.04 s of filter time: the schedule applies the update at 0
// and then at the first sample at least 0.1 s after the last one, up to 2 s.
TEST(EkfUpdate, DecayingZeroVelocityFollowsItsScheduleUntilARealOne) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::Vector3d atRest(0, 0, kGravity);
  std::vector<int> appliedSteps;
  for (int k = 0; k <= 60; ++k) {
    ekf->predict(Eigen::Vector3d::Zero(), atRest, 10.0 + 0.04 * k);
    const double before = ekf->covariance()(3, 3);
    ekf->decayingZeroVelocityUpdate(0.0);
    if (ekf->covariance()(3, 3) < before) appliedSteps.push_back(k);
  }
  std::vector<int> expected;
  for (int k = 0; k <= 48; k += 3) expected.push_back(k);
  EXPECT_EQ(appliedSteps, expected);

  const auto stopped = createEKF(parameters);
  stopped->predict(Eigen::Vector3d::Zero(), atRest, 0.0);
  stopped->zeroVelocityUpdate(1e-3, 0.0);
  const Eigen::MatrixXd P = stopped->covariance();
  stopped->decayingZeroVelocityUpdate(0.0);
  EXPECT_EQ(stopped->covariance(), P);
}

// The vibration's variance joins the velocity's own before the update, correlated with nothing:
// the result is that of a plain velocity update on a covariance widened so, and of a correlated
// filter it moves the other entries (the biases among them) less.
TEST(EkfUpdate, ZeroVelocityUpdatesWidenOnlyTheVelocityByTheVibration) {
  OdometryParameters parameters = smallTrail();
  constexpr double kVibration = 4e-6;  // (2 mm/s)²
  constexpr double kVariance = 1e-8;
  const double scale = 500.0 * 500.0;
  struct Case {
    const char* name;
    std::function<void(EKF&, double)> apply;
    double variance;  // of the plain update it must equal
  };
  const Case cases[] = {
      {"visual",
       [](EKF& ekf, double vibration) { ekf.zeroVelocityUpdate(kVariance, vibration); },
       kVariance},
      {"decaying at the start",
       [](EKF& ekf, double vibration) { ekf.decayingZeroVelocityUpdate(vibration); },
       parameters.initZuptR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shaken = coupledFilter(parameters, 5);
    shaken->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
    const auto reference = coupledFilter(parameters, 5);
    reference->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
    const auto calm = coupledFilter(parameters, 5);
    calm->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.0);
    const Eigen::VectorXd x = shaken->state();

    c.apply(*shaken, kVibration);
    Eigen::MatrixXd widened = reference->covariance();
    widened.diagonal().segment<3>(3).array() += kVibration * scale;
    reference->setCovariance(widened);
    reference->velocityUpdate(Eigen::Vector3d::Zero(), c.variance);
    EXPECT_TRUE(shaken->state().isApprox(reference->state(), 1e-12));
    EXPECT_TRUE(shaken->covariance().isApprox(reference->covariance(), 1e-12));

    c.apply(*calm, 0.0);
    const int baa = shaken->layout().index(EkfVariable::BAA);
    const double shakenStep = (shaken->state() - x).segment<3>(baa).norm();
    const double calmStep = (calm->state() - x).segment<3>(baa).norm();
    EXPECT_GT(calmStep, 0.0);
    EXPECT_LT(shakenStep, calmStep);
  }
}

// A filter held at rest by a zero-velocity update at every 20 Hz frame, then given one more
// frame interval of readings. A rest it was told of but whose readings climbed is inconsistent and
// leaves the filter as it was, unless vibration of that size could hide the climb.
TEST(EkfUpdate, ConsistentZeroVelocityUpdateRejectsARestThatClimbs) {
  constexpr double kImuInterval = 0.005;  // seconds
  constexpr int kSamplesPerFrame = 10;
  constexpr double kVariance = 2e-8;
  const OdometryParameters parameters = smallTrail();
  auto heldAtRest = [&] {
    auto ekf = createEKF(parameters);
    for (int k = 0; k <= 20 * kSamplesPerFrame; ++k) {
      ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), kImuInterval * k);
      if (k % kSamplesPerFrame == 0) ekf->zeroVelocityUpdate(kVariance, 0.0);
    }
    return ekf;
  };
  struct Case {
    const char* name;
    double climb;      // upward acceleration over the last frame interval, m/s²
    double vibration;  // plain variance, m²/s²
    double drift;      // RestInnovations::driftRate, m/s²
    bool applied;
  };
  const Case cases[] = {
      {"still", 0.0, 0.0, 0.0, true},
      {"a lift-off", 0.5, 0.0, 0.0, false},
      {"a lift-off within the vibration", 0.5, std::pow(0.5 * 0.05, 2), 0.0, true},
      {"a lift-off above the vibration", 0.5, std::pow(0.1 * 0.05, 2), 0.0, false},
      {"still, the accelerometer off along gravity", 0.15, 0.0, 0.15, true},
      {"a lift-off beyond the accelerometer's error", 0.5, 0.0, 0.15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ekf = heldAtRest();
    for (int k = 1; k <= kSamplesPerFrame; ++k) {
      ekf->predict(Eigen::Vector3d::Zero(),
                   Eigen::Vector3d(0, 0, kGravity + c.climb),
                   20 * kSamplesPerFrame * kImuInterval + kImuInterval * k);
    }
    const Eigen::VectorXd x = ekf->state();
    const Eigen::MatrixXd P = ekf->covariance();
    const double speed = ekf->getVelocity().norm();
    RestInnovations rest;
    rest.driftRate = c.drift;
    rest.sinceApplied = kSamplesPerFrame * kImuInterval;
    EXPECT_EQ(ekf->consistentZeroVelocityUpdate(kVariance, c.vibration, rest), c.applied);
    if (c.applied) {
      // The filter held at rest trusts its velocity nearly as much as the update.
      EXPECT_LT(ekf->getVelocity().norm(), 1e-3 + 0.7 * speed);
    } else {
      EXPECT_EQ(ekf->state(), x);
      EXPECT_EQ(ekf->covariance(), P);
    }
  }
}

// Lift-offs from 1 s on, a zero-velocity update tried at every 20 Hz frame: the first frames of
// the climb pass for rest, but once one is rejected the velocity keeps what the readings
// integrate, so every later frame is rejected too and the filter ends near the true climb rate
// instead of at zero. A climb that one frame's vibration hides adds up over the rest's newest
// frames, which vibration does not.
TEST(EkfUpdate, ConsistentZeroVelocityUpdateLetsGoOfARestOnceTheClimbShows) {
  constexpr double kImuInterval = 0.005;  // seconds
  constexpr int kSamplesPerFrame = 10;
  constexpr double kFrameInterval = kImuInterval * kSamplesPerFrame;
  constexpr double kVariance = 2e-8;
  struct Case {
    const char* name;
    double jerk;           // m/s³ from the start of the climb
    double acceleration;   // m/s² from the start of the climb
    double vibration;      // plain variance, m²/s²
    double releasedBelow;  // climb rate, m/s
  };
  const Case cases[] = {
      {"a climb that builds up", 2.0, 0.0, 0.0, 0.01},
      {"a climb within one frame's vibration", 0.0, 0.3, std::pow(0.2 * kFrameInterval, 2), 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OdometryParameters parameters = smallTrail();
    const auto ekf = createEKF(parameters);
    RestInnovations rest;
    std::vector<bool> applied;
    double climbRate = 0.0;
    double climbRateAtRelease = -1.0;
    for (int k = 0; k <= 40 * kSamplesPerFrame; ++k) {
      const double t = kImuInterval * k;
      const double climbing = std::max(t - 1.0, 0.0);
      const double acceleration = climbing > 0.0 ? c.acceleration + c.jerk * climbing : 0.0;
      ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity + acceleration), t);
      climbRate += acceleration * kImuInterval;
      if (k % kSamplesPerFrame != 0) continue;
      applied.push_back(ekf->consistentZeroVelocityUpdate(kVariance, c.vibration, rest));
      if (!applied.back() && climbRateAtRelease < 0.0) climbRateAtRelease = climbRate;
    }
    const auto firstRejected = std::find(applied.begin(), applied.end(), false);
    ASSERT_NE(firstRejected, applied.end());
    EXPECT_GE(firstRejected - applied.begin(), 20) << "no rest rejected before the climb";
    EXPECT_TRUE(std::all_of(firstRejected, applied.end(), [](bool a) { return !a; }));
    EXPECT_LT(climbRateAtRelease, c.releasedBelow);
    EXPECT_NEAR(ekf->getVelocity().z(), climbRate, c.releasedBelow);
  }
}

TEST(EkfUpdate, DecayingZeroVelocityVarianceGrowsWithFilterTime) {
  OdometryParameters parameters = smallTrail();
  const Eigen::Vector3d atRest(0, 0, kGravity);
  auto posteriorAt = [&](double elapsed) {
    const auto ekf = createEKF(parameters);
    ekf->predict(Eigen::Vector3d::Zero(), atRest, 0.0);
    Eigen::MatrixXd P = ekf->covariance();
    if (elapsed > 0.0) ekf->predict(Eigen::Vector3d::Zero(), atRest, elapsed);
    ekf->setCovariance(P);
    ekf->decayingZeroVelocityUpdate(0.0);
    const double prior = P(3, 3);
    const double posterior = ekf->covariance()(3, 3);
    return prior * posterior / (prior - posterior) / (500.0 * 500.0);  // the noise variance
  };
  EXPECT_NEAR(posteriorAt(0.0), 1e-4, 1e-12);
  EXPECT_NEAR(posteriorAt(2.0), 1e-4 * std::exp(1.0), 1e-11);
}

TEST(EkfUpdate, PoseListsWithoutEnoughItemsChangeNothing) {
  OdometryParameters parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 23);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->poseUpdates({}, true, 1e-3);
  ekf->relativePoseUpdates(
      {{Eigen::Vector3d(5, 5, 5), Eigen::Vector4d(1, 0, 0, 0), 0}}, true, 1e-3);
  EXPECT_EQ(ekf->state(), x);
  EXPECT_EQ(ekf->covariance(), P);
}

TEST(EkfUpdate, PoseUpdatesPullTheListedPoses) {
  OdometryParameters parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::Vector4d turned = Eigen::Vector4d(0.9, 0.0, 0.0, 0.3).normalized();
  ekf->poseUpdates(
      {{Eigen::Vector3d(1, 2, 3), turned, 1}, {Eigen::Vector3d(0, 0, 1), -turned, -1}}, true, 1e-8);
  EXPECT_TRUE(ekf->getTrailPosition(1).isApprox(Eigen::Vector3d(1, 2, 3), 1e-6));
  EXPECT_TRUE(ekf->getTrailOrientation(1).isApprox(turned, 1e-6));
  // The current pose's prior is tight; it moves towards the measurement, with the nearer sign.
  EXPECT_GT(ekf->getPosition().z(), 0.0);
  EXPECT_GT(ekf->getOrientation()(3), 0.0);
  EXPECT_EQ(ekf->getTrailPosition(0), Eigen::Vector3d::Zero());
}

TEST(EkfUpdate, RelativePoseUpdateConsistentWithTheStateChangesNoMean) {
  OdometryParameters parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 29);
  Eigen::VectorXd x = ekf->state();
  x.segment<3>(17) << 1, 1, 1;
  x.segment<3>(24) << 2, 3, 1;
  x.segment<4>(27) = Eigen::Vector4d(0.9, 0.1, 0.0, 0.1).normalized();
  ekf->setState(x);
  // Both measurements are off by the same offset: only their difference counts.
  const Eigen::Vector3d offset(10, -4, 2);
  ekf->relativePoseUpdates({{x.segment<3>(17) + offset, x.segment<4>(20), 0},
                            {x.segment<3>(24) + offset, x.segment<4>(27), 1}},
                           true,
                           1e-4);
  EXPECT_TRUE(ekf->state().isApprox(x, 1e-12));
}

// A unit quaternion (w, x, y, z) of a turn by `angle` about `axis`.
Eigen::Vector4d turn(double angle, const Eigen::Vector3d& axis) {
  return util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// The pose of `current` in the frame of `reference`, as the relative update measures it.
RelativePoseMeasurement relativePose(const Eigen::Vector3d& referencePosition,
                                     const Eigen::Vector4d& referenceOrientation,
                                     const Eigen::Vector3d& position,
                                     const Eigen::Vector4d& orientation) {
  const Eigen::Matrix4d transform =
      util::poseToMatrix(referencePosition, referenceOrientation).inverse() *
      util::poseToMatrix(position, orientation);
  RelativePoseMeasurement measurement;
  measurement.position = transform.topRightCorner<3, 1>();
  measurement.orientation =
      util::rotationMatrixToQuaternion(transform.topLeftCorner<3, 3>().transpose());
  measurement.covariance = 1e-6 * Eigen::Matrix<double, 6, 6>::Identity();
  return measurement;
}

// Non-unit state quaternions catch a Jacobian that leaves out the normalisation; the negated
// measurement catches a sign rule applied to the residual but not to its derivative.
TEST(RelativePoseResidual, JacobianMatchesFiniteDifferences) {
  struct Case {
    const char* name;
    double quaternionScale;  // of both state quaternions
    double measuredSign;
    double turnBetween;  // rad, between the two poses
  };
  const Case cases[] = {
      {"unit quaternions", 1.0, 1.0, 0.3},
      {"negated measured quaternion", 1.0, -1.0, 0.3},
      {"state quaternions off unit", 1.03, 1.0, 0.3},
      {"half a turn between the poses", 1.0, 1.0, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d referencePosition(0.4, -1.2, 0.7);
    const Eigen::Vector4d referenceOrientation = turn(0.8, Eigen::Vector3d(1, -2, 0.5));
    const Eigen::Vector3d position(1.1, 0.3, 0.2);
    const Eigen::Vector4d orientation =
        util::wxyzFromQuaternion(util::quaternionFromWxyz(referenceOrientation) *
                                 util::quaternionFromWxyz(turn(c.turnBetween, {0.2, 1, -1})));
    // Measured a few centimetres and a few hundredths of a radian off the poses.
    RelativePoseMeasurement measurement =
        relativePose(referencePosition,
                     referenceOrientation,
                     position + Eigen::Vector3d(0.03, -0.02, 0.05),
                     orientation);
    measurement.orientation =
        c.measuredSign *
        util::wxyzFromQuaternion(util::quaternionFromWxyz(measurement.orientation) *
                                 util::quaternionFromWxyz(turn(0.04, {1, 1, 0})));
    Eigen::VectorXd x(14);
    x << referencePosition, c.quaternionScale * referenceOrientation, position,
        c.quaternionScale * orientation;
    const auto residual = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
      return relativePoseResidual(
          measurement, v.head<3>(), v.segment<4>(3), v.segment<3>(7), v.tail<4>(), nullptr);
    };
    Eigen::Matrix<double, 6, 14> jacobian;
    const Eigen::Matrix<double, 6, 1> value = relativePoseResidual(
        measurement, x.head<3>(), x.segment<4>(3), x.segment<3>(7), x.tail<4>(), &jacobian);
    EXPECT_TRUE(value.isApprox(residual(x), 1e-15));
    EXPECT_GT(value.norm(), 0.01);
    testsupport::expectJacobianNear(residual, x, 1e-6, jacobian, 1e-6, 1e-9);
  }
}

// One update on a wide current pose and a tight measurement leaves the poses as the measurement
// places them relative to each other, against a trail pose or a fixed reference pose alike; a
// residual or Jacobian of the wrong sign would move them away.
TEST(EkfRelativePoseUpdate, PullsTheCurrentPoseToTheMeasuredMotion) {
  OdometryParameters parameters = smallTrail();
  const double scale = parameters.noiseScale * parameters.noiseScale;
  for (const bool fixedReference : {false, true}) {
    SCOPED_TRACE(fixedReference ? "fixed reference" : "trail pose 2");
    auto ekf = coupledFilter(parameters, 37);
    const EkfStateLayout& layout = ekf->layout();
    Eigen::VectorXd x = ekf->state();
    const Eigen::Vector3d referencePosition(1.0, 2.0, -0.5);
    const Eigen::Vector4d referenceOrientation = turn(0.6, {0, 0.3, 1});
    x.segment<3>(layout.positionIndex(2)) = referencePosition;
    x.segment<4>(layout.orientationIndex(2)) = referenceOrientation;
    x.segment<4>(layout.orientationIndex(-1)) = turn(0.9, {0.1, 0.2, 1});
    ekf->setState(x);
    Eigen::MatrixXd P = ekf->covariance();
    P.topLeftCorner(10, 10) += scale * Eigen::MatrixXd::Identity(10, 10);
    ekf->setCovariance(P);

    const Eigen::Vector3d targetPosition = ekf->getPosition() + Eigen::Vector3d(0.02, -0.03, 0.01);
    const Eigen::Vector4d targetOrientation =
        util::wxyzFromQuaternion(util::quaternionFromWxyz(ekf->getOrientation()) *
                                 util::quaternionFromWxyz(turn(0.02, {1, -1, 2})));
    RelativePoseMeasurement measurement =
        relativePose(referencePosition, referenceOrientation, targetPosition, targetOrientation);
    measurement.covariance = 1e-10 * Eigen::Matrix<double, 6, 6>::Identity();
    if (fixedReference) {
      ekf->relativePoseUpdate(measurement,
                              referencePosition,
                              referenceOrientation,
                              Eigen::Matrix<double, 7, 7>::Zero());
    } else {
      ekf->relativePoseUpdate(measurement, 2);
    }
    const Eigen::Matrix<double, 6, 1> after = relativePoseResidual(measurement,
                                                                   ekf->getTrailPosition(2),
                                                                   ekf->getTrailOrientation(2),
                                                                   ekf->getPosition(),
                                                                   ekf->getOrientation(),
                                                                   nullptr);
    // One linearised step: what is left is of second order in the 4 cm and 0.02 rad moved.
    EXPECT_LT(after.norm(), 1e-3) << after.transpose();
  }
}

// A reference pose held outside the state with covariance C is a trail pose with that covariance
// and no correlations, marginalised: every other entry's posterior must agree.
TEST(EkfRelativePoseUpdate, FixedReferenceActsAsAnUncorrelatedTrailPose) {
  OdometryParameters parameters = smallTrail();
  const double scale = parameters.noiseScale * parameters.noiseScale;
  auto inTrail = coupledFilter(parameters, 41);
  const EkfStateLayout& layout = inTrail->layout();
  const int position = layout.positionIndex(1);
  const int orientation = layout.orientationIndex(1);
  Eigen::VectorXd x = inTrail->state();
  x.segment<3>(position) << -0.5, 0.4, 0.1;
  x.segment<4>(orientation) = turn(0.4, {1, 0, 1});
  x.segment<4>(layout.orientationIndex(-1)) = turn(0.7, {0, 1, 1});
  inTrail->setState(x);
  // The reference's own covariance, uncorrelated with the rest of the state.
  Eigen::Matrix<double, 7, 7> reference = randomCovariance(7, 43, 1e-3);
  Eigen::MatrixXd P = inTrail->covariance();
  for (const int first : {position, orientation}) {
    P.middleRows(first, first == position ? 3 : 4).setZero();
    P.middleCols(first, first == position ? 3 : 4).setZero();
  }
  const std::array<int, 7> entries = layout.poseEntries(1);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) P(entries[i], entries[j]) = scale * reference(i, j);
  }
  inTrail->setCovariance(P);
  auto fixed = createEKF(parameters);
  fixed->setState(x);
  fixed->setCovariance(P);

  RelativePoseMeasurement measurement = relativePose(x.segment<3>(position),
                                                     x.segment<4>(orientation),
                                                     x.head<3>() + Eigen::Vector3d(0.1, 0, -0.05),
                                                     x.segment<4>(layout.orientationIndex(-1)));
  measurement.covariance = randomCovariance(6, 47, 1e-3);
  inTrail->relativePoseUpdate(measurement, 1);
  fixed->relativePoseUpdate(
      measurement, x.segment<3>(position), x.segment<4>(orientation), reference);

  // Every entry but the reference's.
  std::vector<int> others;
  for (int i = 0; i < inTrail->getStateDimension(); ++i) {
    if (std::count(std::begin(entries), std::end(entries), i) == 0) others.push_back(i);
  }
  for (const int i : others) {
    EXPECT_NEAR(inTrail->state()(i), fixed->state()(i), 1e-9) << i;
    for (const int j : others) {
      EXPECT_NEAR(inTrail->covariance()(i, j), fixed->covariance()(i, j), 1e-9 * scale)
          << i << ", " << j;
    }
  }
  EXPECT_NE(inTrail->state(), x);
}

// setPose moves everything by one rigid motion. The covariance is checked against the dense
// product with the transform assembled here.
TEST(EkfSetPose, MovesEveryPoseRigidlyAndTransformsTheCovariance) {
  OdometryParameters parameters = smallTrail();
  parameters.hybridMapSize = 1;
  auto ekf = coupledFilter(parameters, 31);
  const int dim = ekf->getStateDimension();
  Eigen::VectorXd x = ekf->state();
  for (int i = 0; i < 4; ++i) {
    x.segment<3>(17 + 7 * i) << i, 2 * i, -i;
    x.segment<4>(20 + 7 * i) = Eigen::Vector4d(1.0, 0.1 * i, -0.2, 0.05 * i).normalized();
  }
  x.segment<4>(6) = Eigen::Vector4d(0.9, -0.1, 0.3, 0.2).normalized();
  x.tail<3>() << 4, 5, 6;
  ekf->setState(x);
  const Eigen::MatrixXd P = ekf->covariance();

  const Eigen::Vector3d targetPosition(1.0, -2.0, 3.0);
  const Eigen::Vector4d targetOrientation = Eigen::Vector4d(0.6, 0.0, 0.8, 0.0);
  ekf->setPose(targetPosition, targetOrientation, 3);

  EXPECT_TRUE(ekf->getTrailPosition(3).isApprox(targetPosition, 1e-12));
  EXPECT_TRUE(ekf->getTrailOrientation(3).isApprox(targetOrientation, 1e-12));
  EXPECT_EQ(ekf->getHybridMapPoint(0), Eigen::Vector3d(4, 5, 6));

  // The current pose relative to trail pose 3 is unchanged: world-from-IMU compositions agree.
  auto imuToWorld = [](const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
    pose.translation() = p;
    return pose;
  };
  const Eigen::Isometry3d before = imuToWorld(x.segment<3>(38), x.segment<4>(41)).inverse() *
                                   imuToWorld(x.head<3>(), x.segment<4>(6));
  const Eigen::Isometry3d after =
      imuToWorld(ekf->getTrailPosition(3), ekf->getTrailOrientation(3)).inverse() *
      imuToWorld(ekf->getPosition(), ekf->getOrientation());
  EXPECT_TRUE(after.matrix().isApprox(before.matrix(), 1e-12));

  const Eigen::Quaterniond qo(x(41), x(42), x(43), x(44));
  const Eigen::Quaterniond delta = qo.conjugate() * Eigen::Quaterniond(targetOrientation(0),
                                                                       targetOrientation(1),
                                                                       targetOrientation(2),
                                                                       targetOrientation(3));
  const Eigen::Matrix3d A = delta.toRotationMatrix().transpose();
  Eigen::Matrix4d M;
  M << delta.w(), -delta.x(), -delta.y(), -delta.z(), delta.x(), delta.w(), delta.z(), -delta.y(),
      delta.y(), -delta.z(), delta.w(), delta.x(), delta.z(), delta.y(), -delta.x(), delta.w();
  Eigen::MatrixXd T = Eigen::MatrixXd::Identity(dim, dim);
  T.block<3, 3>(0, 0) = A;
  T.block<3, 3>(3, 3) = A;
  T.block<4, 4>(6, 6) = M;
  for (int i = 0; i < 4; ++i) {
    T.block<3, 3>(17 + 7 * i, 17 + 7 * i) = A;
    T.block<4, 4>(20 + 7 * i, 20 + 7 * i) = M;
  }
  EXPECT_TRUE(ekf->covariance().isApprox(T * P * T.transpose(), 1e-12));

  ekf->setPose(ekf->getPosition(), ekf->getOrientation(), -1);
  EXPECT_TRUE(ekf->getTrailPosition(3).isApprox(targetPosition, 1e-12));
}

}  // namespace
}  // namespace odometry
