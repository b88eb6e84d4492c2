#include "odometry/ekf.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/pose_math.hpp"

#include "coupled_ekf.hpp"
#include "inertial_layouts.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
namespace {

using fixtures::coupledFilter;
using fixtures::FilterParts;
using fixtures::kLayouts;
using fixtures::LayoutCase;
using fixtures::layoutParameters;
using fixtures::smallTrail;

constexpr double kGravity = 9.819;

constexpr double kNoiseScaleSquared = 500.0 * 500.0;

// Any variance; not the default, so that the argument is seen to be used.
constexpr double kVariance = 2e-4;

class EkfStationary : public testing::Test {
 protected:
  // A level filter at rest, started at t = 0 and stepped once while moving.
  std::unique_ptr<EKF> startedFilter(const FilterParts& parameters) {
    auto ekf = createEKF(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, kGravity), 1e-3, 1e-3);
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

// The world-to-IMU orientation turns against the body rate: +ω about z turns it by -|ω| dt.
TEST(EkfPredict, TurnsTheWorldToImuOrientationAgainstTheRate) {
  FilterParts parameters;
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
  FilterParts parameters;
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
  FilterParts parameters;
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
  FilterParts parameters;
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
    FilterParts parameters;
    parameters.trail.cameraTrailLength = 3;
    const auto ekf = createEKF(parameters);
    ekf->initializeOrientation(c.acc, kVariance, kVariance);
    const Eigen::Vector4d q = ekf->getOrientation();
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    EXPECT_NEAR(q(3), 0.0, 1e-12) << "no turn about the vertical";
    const Eigen::Vector3d up = util::quaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ();
    EXPECT_TRUE(up.isApprox(c.acc.normalized(), 1e-12)) << up.transpose();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ekf->getTrailOrientation(i), q);
    const Eigen::Matrix4d expected = kVariance * kNoiseScaleSquared * Eigen::Matrix4d::Identity();
    EXPECT_TRUE(ekf->covariance().block(6, 6, 4, 4).isApprox(expected, 1e-12));
  }
  FilterParts parameters;
  const auto level = createEKF(parameters);
  level->initializeOrientation(Eigen::Vector3d(0, 0, 9.8), kVariance, kVariance);
  EXPECT_EQ(level->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
}

// Levelling a running filter again (from the mean of a rest) turns its attitude about a
// horizontal axis only, so the heading stays, and forgets what the attitude was correlated with;
// the trail pose that holds a frame becomes a copy of the current attitude, the empty slot keeps
// its placeholder variance.
TEST(EkfInitializeOrientation, LevellingAgainKeepsTheHeadingAndDropsTheCorrelations) {
  FilterParts parameters;
  parameters.trail.cameraTrailLength = 2;
  const auto ekf = createEKF(parameters);
  ekf->initializeOrientation(Eigen::Vector3d(0, 0, kGravity), kVariance, kVariance);
  Eigen::VectorXd x = ekf->state();
  const EkfStateLayout& layout = ekf->layout();
  const int ori = layout.orientationIndex(-1);
  // Turned by 0.7 rad about the vertical, slightly tilted.
  const Eigen::Quaterniond worldFromImu = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                                          Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitX());
  const Eigen::Quaterniond before = worldFromImu.conjugate();
  x.segment<4>(ori) << before.w(), before.x(), before.y(), before.z();
  ekf->setState(x);
  for (int k = 0; k < 5; ++k) {
    ekf->predict(
        Eigen::Vector3d(0.01, -0.02, 0.03), Eigen::Vector3d(0.2, -0.1, kGravity), 0.01 * k);
  }
  ekf->augmentCameraTrail(-1);
  const Eigen::MatrixXd P = ekf->covariance();
  ASSERT_GT(P.block(layout.index(EkfVariable::VEL), ori, 3, 4).norm(), 0.0) << "a correlated start";

  const Eigen::Matrix3d previous = util::quaternionToRotationMatrix(ekf->getOrientation());
  const Eigen::Vector3d acc(0.3, 0.2, kGravity);
  ekf->initializeOrientation(acc, kVariance, kVariance);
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

// The heading gets its own variance along the turn about the vertical. Without one, a velocity
// that the filter got wrong in direction (a start in motion) is corrected by the velocity alone:
// no update turns the whole state about the vertical to fit it, while the tilt stays free.
TEST(EkfInitializeOrientation, AHeadingWithoutVarianceIsNotTurnedToFitAVelocity) {
  const Eigen::Vector3d acc(1.0, -0.5, kGravity);
  // The turn about the vertical that a velocity measured 0.3 rad off in direction gives.
  const auto headingTurn = [&](double headingVariance) {
    FilterParts parameters;
    parameters.trail.cameraTrailLength = 2;
    const auto ekf = createEKF(parameters);
    ekf->initializeOrientation(acc, kVariance, headingVariance);
    const Eigen::Quaterniond turn =
        util::quaternionFromWxyz(ekf->getOrientation()) * Eigen::Quaterniond(0, 0, 0, 1);
    const Eigen::Vector4d heading(turn.w(), turn.x(), turn.y(), turn.z());
    const Eigen::Matrix4d block = ekf->covariance().block(6, 6, 4, 4) / kNoiseScaleSquared;
    EXPECT_NEAR(heading.dot(block * heading), headingVariance, 1e-15);
    EXPECT_NEAR(block.trace(), 3.0 * kVariance + headingVariance, 1e-15) << "the tilt keeps its";

    // Accelerating correlates the velocity with the attitude.
    for (int k = 0; k < 20; ++k) {
      ekf->predict(Eigen::Vector3d::Zero(), acc + Eigen::Vector3d(2.0, 1.0, 0.0), 0.01 * k);
    }
    const Eigen::Matrix3d before = util::quaternionToRotationMatrix(ekf->getOrientation());
    const Eigen::Vector3d velocity = ekf->getVelocity();
    ekf->velocityUpdate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * velocity, 1e-4);
    const Eigen::Matrix3d after = util::quaternionToRotationMatrix(ekf->getOrientation());
    // R(q) maps world vectors into the IMU frame, so this is the turn in the world.
    const Eigen::AngleAxisd worldTurn(before.transpose() * after);
    return std::abs(worldTurn.axis().z() * worldTurn.angle());
  };
  const double free = headingTurn(kVariance);
  EXPECT_GT(free, 1e-3);
  // Only the gyroscope noise of the propagation since gives the heading any variance.
  EXPECT_LT(headingTurn(0.0), 0.01 * free);
}

// With the defaults the first stationary sample applies the zero-velocity and gyroscope-bias
// updates; during the period only the bias uncertainty grows and the mean stands still.
TEST_F(EkfStationary, HoldsTheMeanAndGrowsOnlyTheBiasUncertainty) {
  FilterParts parameters;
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
    FilterParts parameters = layoutParameters(c);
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
    FilterParts parameters;
    parameters.filter.imuStationaryReleaseUpdate = releaseUpdate;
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
  FilterParts parameters;
  // Stationarity detection is off, so construction accepts this; the flag arrives anyway.
  parameters.filter.imuStationaryBiasOnlyPropagation = false;
  const auto ekf = startedFilter(parameters);
  ekf->setImuStationary(true);
  EXPECT_DEATH(step(*ekf, gyroAtRest_), "Quillmere ERROR: .*ekf_imu_updates.cpp:[0-9]+");
}

TEST(EkfUpdate, PseudoVelocityUpdateActsOnHorizontalSpeedOnly) {
  FilterParts parameters = smallTrail();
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
  FilterParts parameters = smallTrail();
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
  FilterParts parameters = smallTrail();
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
       parameters.filter.initZuptR},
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
// leaves the state as it was, unless vibration of that size could hide the climb; the vibration
// widens the velocity either way.
TEST(EkfUpdate, ConsistentZeroVelocityUpdateRejectsARestThatClimbs) {
  constexpr double kImuInterval = 0.005;  // seconds
  constexpr int kSamplesPerFrame = 10;
  constexpr double kVariance = 2e-8;
  const FilterParts parameters = smallTrail();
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
      Eigen::MatrixXd widened = P;
      const int vel = ekf->layout().index(EkfVariable::VEL);
      widened.diagonal().segment<3>(vel).array() += c.vibration * kNoiseScaleSquared;
      EXPECT_TRUE(ekf->covariance().isApprox(widened, 1e-12));
    }
  }
}

// A resting device whose vibration kicked the velocity by more than one frame interval's scatter
// allows: that update is refused, but the vibration stays in the velocity's variance, so the next
// frame, with the velocity where the kick left it, is judged against two intervals and applied.
// Judged against one interval each time, the true rest would be refused for as long as it lasts.
TEST(EkfUpdate, ConsistentZeroVelocityUpdateTakesARestBackAfterAVibrationKick) {
  constexpr double kImuInterval = 0.005;  // seconds
  constexpr int kSamplesPerFrame = 10;
  constexpr double kFrameInterval = kImuInterval * kSamplesPerFrame;
  constexpr double kVariance = 2e-8;
  constexpr double kVibrationDeviation = 0.005;  // m/s per frame interval
  constexpr double kVibration = kVibrationDeviation * kVibrationDeviation;
  const FilterParts parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  double t = 0.0;
  auto frameInterval = [&](double acceleration) {
    for (int k = 0; k < kSamplesPerFrame; ++k) {
      ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity + acceleration), t);
      t += kImuInterval;
    }
  };
  for (int frame = 0; frame < 20; ++frame) {
    frameInterval(0.0);
    ekf->zeroVelocityUpdate(kVariance, kVibration);
  }
  RestInnovations rest;
  frameInterval(3.2 * kVibrationDeviation / kFrameInterval);
  EXPECT_FALSE(ekf->consistentZeroVelocityUpdate(kVariance, kVibration, rest));
  frameInterval(0.0);
  EXPECT_TRUE(ekf->consistentZeroVelocityUpdate(kVariance, kVibration, rest));
  EXPECT_LT(ekf->getVelocity().norm(), kVibrationDeviation);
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
    const FilterParts parameters = smallTrail();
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

// A filter held at rest by zero-velocity updates at every 20 Hz frame, each within one frame's
// vibration, then a gentle climb the updates cannot tell from rest, until the camera would see
// it. The updates took the climb's velocity away; once the rest ends, the velocity's covariance
// must cover what they took, or the first visual updates put it into the tilt. With no update
// held since the last motion, ending the rest changes nothing (it ends at every moving frame).
TEST(EkfUpdate, EndingASuspectedRestCoversTheVelocityItsUpdatesTookAway) {
  constexpr double kImuInterval = 0.005;  // seconds
  constexpr int kSamplesPerFrame = 10;
  constexpr double kFrameInterval = kImuInterval * kSamplesPerFrame;
  constexpr double kVariance = 2e-8;
  constexpr double kVibration = std::pow(0.005, 2);  // plain variance per frame interval, m²/s²
  struct Case {
    const char* name;
    double climb;      // m/s² over the last frames
    int climbFrames;   // frames of climb, each with an applied update
    int restedFrames;  // frames with an update before the climb
  };
  const Case cases[] = {
      {"a climb hidden in the vibration", 0.06, 5, 20},
      {"no update since the motion", 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterParts parameters = smallTrail();
    const auto ekf = createEKF(parameters);
    RestInnovations rest;
    double t = 0.0;
    double climbRate = 0.0;
    auto frame = [&](double acceleration) {
      for (int k = 0; k < kSamplesPerFrame; ++k) {
        ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity + acceleration), t);
        t += kImuInterval;
        climbRate += acceleration * kImuInterval;
      }
      rest.sinceApplied += kFrameInterval;
      ASSERT_TRUE(ekf->consistentZeroVelocityUpdate(kVariance, kVibration, rest));
    };
    for (int i = 0; i < c.restedFrames; ++i) frame(0.0);
    for (int i = 0; i < c.climbFrames; ++i) frame(c.climb);
    if (c.restedFrames == 0)
      ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), t);
    const Eigen::MatrixXd before = ekf->covariance();
    const Eigen::Vector3d error = ekf->getVelocity() - Eigen::Vector3d(0, 0, climbRate);
    auto distance = [&] {
      const Eigen::Matrix3d covariance = ekf->getVelocityCovariance() / kNoiseScaleSquared;
      return error.dot(covariance.ldlt().solve(error));
    };
    const double distanceBefore = distance();
    ekf->endSuspectedRest(rest);
    EXPECT_EQ(rest.count, 0);
    if (c.climbFrames == 0) {
      EXPECT_EQ(ekf->covariance(), before);
      continue;
    }
    EXPECT_GT(distanceBefore, 100.0) << "the held velocity was not overconfident";
    EXPECT_LT(distance(), 7.8) << "the velocity's covariance leaves out the climb";
    // No more than the rest's newest updates could hide: five frames of vibration and noise.
    EXPECT_LT(std::sqrt(ekf->getVelocityCovariance()(2, 2) / kNoiseScaleSquared),
              std::sqrt(RestInnovations::kCapacity * kVibration) * 1.2);
  }
}

TEST(EkfUpdate, DecayingZeroVelocityVarianceGrowsWithFilterTime) {
  FilterParts parameters = smallTrail();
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

}  // namespace
}  // namespace odometry
