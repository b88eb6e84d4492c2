#include "odometry/ekf.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/chi_square.hpp"
#include "util/pose_math.hpp"

#include "coupled_ekf.hpp"
#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace odometry {
namespace {

using fixtures::coupledFilter;
using fixtures::FilterParts;
using fixtures::smallTrail;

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
  FilterParts parameters = smallTrail();
  parameters.trail.estimateImuCameraTimeShift = true;
  const EkfStateLayout layout(parameters.trail);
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
        EXPECT_EQ(factored->testFactoredMeasurement(H, factors, predicted, measured, {0.01, -1.0}),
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
  FilterParts parameters = smallTrail();
  parameters.trail.estimateImuCameraTimeShift = true;
  const EkfStateLayout layout(parameters.trail);
  Eigen::MatrixXd H;
  const FactoredJacobian factors = randomFactoredJacobian(layout, true, true, engine, H);
  const double sigma = 0.01;
  auto indefinite = [&] {
    auto ekf = coupledFilter(parameters, 31);
    const double scale = parameters.propagation.noiseScale * parameters.propagation.noiseScale;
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
    EXPECT_EQ(factored->testFactoredMeasurement(H, factors, predicted, measured, {sigma, -1.0}),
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
  FilterParts parameters = smallTrail();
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
    FilterParts parameters = smallTrail();
    parameters.propagation.noiseScale = noiseScale;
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
  FilterParts parameters = smallTrail();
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
  FilterParts parameters = smallTrail();
  const auto ekf = coupledFilter(parameters, 9);
  const int dim = ekf->getStateDimension();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, dim);
  H.block<4, 4>(0, 17 + 3).setIdentity();  // trail pose 0's quaternion
  ekf->visualUpdate(H, Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector4d(0.7, 0.7, 0.1, 0.0), 0.01);
  EXPECT_NEAR(ekf->getOrientation().norm(), 1.0, 1e-12);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(ekf->getTrailOrientation(i).norm(), 1.0, 1e-12) << i;
}

// The step of an update, measured in the prior's own deviations, never exceeds the bound: a
// residual it already meets keeps the given noise, a larger one gets the least noise that takes
// the step to exactly the bound (checked densely), with the batch and the single update alike.
TEST(EkfUpdate, BoundedVisualNoiseLimitsTheStepToTheGivenDeviations) {
  FilterParts parameters = smallTrail();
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
  const double s = parameters.propagation.noiseScale * parameters.propagation.noiseScale;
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
  static const FilterParts parameters = smallTrail();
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
      H, predicted, measured, sigma, {6, [&](Eigen::MatrixXd& h, Eigen::VectorXd& p) {
                                        project(*iterated, h, p);
                                        lastH = h;
                                        return true;
                                      }}));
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
      H, predicted, measured, sigma, {6, [&](Eigen::MatrixXd& h, Eigen::VectorXd& p) {
                                        project(*failing, h, p);
                                        return ++calls < 2;
                                      }}));
  EXPECT_EQ(failing->state(), state);
  EXPECT_EQ(failing->covariance(), prior);
}

}  // namespace
}  // namespace odometry
