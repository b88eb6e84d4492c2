#include "odometry/ekf.hpp"

#include "coupled_ekf.hpp"
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace odometry {
namespace {

using fixtures::coupledFilter;
using fixtures::FilterParts;
using fixtures::randomCovariance;
using fixtures::smallTrail;

constexpr double kGravity = 9.819;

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
    FilterParts parameters = smallTrail();
    parameters.filter.useJosephForm = joseph;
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
  FilterParts parameters = smallTrail();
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

// The time shift, only considered, keeps its value and variance through an update that measures
// it, while everything else, its correlations included, takes the update a gain with a zero
// time-shift row gives (Schmidt), here computed densely in the Joseph form.
TEST(EkfUpdate, ConsideredTimeShiftKeepsItsValueAndVariance) {
  FilterParts parameters = smallTrail();
  parameters.filter.noiseInitialSFT = 0.01;  // so the bound plays no part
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
  const double s = parameters.propagation.noiseScale * parameters.propagation.noiseScale;
  const Eigen::MatrixXd R = sigma * sigma * s * Eigen::MatrixXd::Identity(4, 4);
  Eigen::MatrixXd K = P * H.transpose() * (H * P * H.transpose() + R).inverse();
  K.row(sft).setZero();
  const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(dim, dim) - K * H;
  const Eigen::MatrixXd expectedP = A * P * A.transpose() + K * R * K.transpose();
  const Eigen::VectorXd expectedX = prior->state() + K * (measured - predicted);

  const auto ekf = filter();
  ekf->visualUpdate(H, predicted, measured, sigma);
  EXPECT_TRUE(ekf->covariance().isApprox(expectedP, 1e-9))
      << (ekf->covariance() - expectedP).cwiseAbs().maxCoeff();
  // Orientations are renormalised after the update; positions, velocity and biases are not.
  EXPECT_TRUE(ekf->state().head<6>().isApprox(expectedX.head<6>(), 1e-12));
  EXPECT_EQ(ekf->getTimeShift(), 0.002);
  EXPECT_EQ(ekf->getTimeShiftVariance(), P(sft, sft));
}

// A shift handed over stays within three initial deviations of zero, and its correlations with
// the rest keep their coefficients at the new deviation: a hand-over that zeroed them made the
// updates after it take the error the earlier ones had put into the state through the shift as
// independent of it.
TEST(EkfUpdate, TimeShiftHandedOverKeepsItsCorrelations) {
  FilterParts parameters = smallTrail();
  parameters.filter.noiseInitialSFT = 0.01;
  const int sft = 16;
  struct Case {
    double shift;
    double bounded;
    double variance;
  };
  const Case cases[] = {
      {0.004, 0.004, 4e-6},    // sharper than the shift in force
      {-0.002, -0.002, 1e-2},  // vaguer
      {0.5, 0.03, 4e-6},
      {-0.5, -0.03, 4e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    const auto ekf = coupledFilter(parameters, 13);
    const Eigen::MatrixXd P = ekf->covariance();
    const Eigen::VectorXd x = ekf->state();
    Eigen::MatrixXd expectedP = P;
    const double scale = std::sqrt(c.variance / P(sft, sft));
    expectedP.row(sft) *= scale;
    expectedP.col(sft) *= scale;

    ekf->setTimeShift(c.shift, c.variance);
    EXPECT_EQ(ekf->getTimeShift(), c.bounded);
    EXPECT_DOUBLE_EQ(ekf->getTimeShiftVariance(), c.variance);
    EXPECT_TRUE(ekf->covariance().isApprox(expectedP, 1e-12));
    Eigen::VectorXd rest = ekf->state();
    rest(sft) = x(sft);
    EXPECT_EQ(rest, x);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  }
}

}  // namespace
}  // namespace odometry
