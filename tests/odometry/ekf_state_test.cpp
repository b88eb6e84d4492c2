/*
 * Checks the filter as its callers see it: the prior it starts with, its clock, its printed
 * status, the parameters it refuses and the operations that rewrite its state. A filter comes from
 * createEKF, and tests that need particular numbers copy the state or covariance, edit the copy
 * and set it back. The clock starts with the first predict or with resetTime, and reading the
 * current trail time or augmenting the trail relies on that. Expected values are written for the
 * default layout, with the trail starting at index 17, unless a test changes the keys.
 */
#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace odometry {
namespace {

// Variances in the filter are the squared parameter noises times this factor, 250000; standard
// deviations are therefore 500 times larger.
constexpr double kNoiseScaleSquared = 500.0 * 500.0;

// The initial covariance is the prior of every later update: a missed noise-scale factor or a
// variance put in a neighbouring block shows up here.
TEST(Ekf, FreshFilterHoldsScaledPriorOnTheDiagonal) {
  const auto ekf = createEKF(support::ekfParameters());
  const int dim = ekf->getStateDimension();
  ASSERT_EQ(dim, 157);
  EXPECT_EQ(ekf->getCameraTrailLength(), 20);
  EXPECT_EQ(ekf->getBAT(), Eigen::Vector3d::Ones());
  EXPECT_EQ(ekf->getBATVariance(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->getTimeShift(), 0.0);
  EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ekf->getTrailOrientation(i), Eigen::Vector4d(1, 0, 0, 0)) << "trail " << i;
  }

  const Eigen::MatrixXd& P = ekf->covariance();
  EXPECT_TRUE(P.isApprox(Eigen::MatrixXd(P.diagonal().asDiagonal()))) << "off-diagonal entries";
  Eigen::VectorXd expected(dim);
  // The blocks follow the state order: position, velocity, orientation, the two biases, the time
  // shift and then 20 poses of 7 entries. The trail starts as zeros because the loop below fills
  // positions and orientations with different variances.
  expected << Eigen::Vector3d::Constant(1e-10), Eigen::Vector3d::Constant(1e-2),
      Eigen::Vector4d::Ones(), Eigen::Vector3d::Constant(1e-4), Eigen::Vector3d::Constant(1e-12),
      9e-4, Eigen::VectorXd::Zero(140);
  for (int i = 0; i < 20; ++i) {
    expected.segment<3>(17 + 7 * i).setConstant(1e4);
    expected.segment<4>(20 + 7 * i).setConstant(3.16227766 * 3.16227766);
  }
  expected *= kNoiseScaleSquared;
  // The tolerance is relative because the entries run from 2.5e-7 to 2.5e9, and no single absolute
  // bound would suit both ends.
  for (int i = 0; i < dim; ++i) EXPECT_NEAR(P(i, i), expected(i), 1e-9 * expected(i)) << i;
  EXPECT_NEAR(P(0, 0), 2.5e-5, 1e-18);
  EXPECT_NEAR(P(17, 17), 2.5e9, 1e-3);
  EXPECT_EQ(P(6, 6), 250000.0);
}

TEST(Ekf, TakesInitialBiasesOnlyFromListsOfThree) {
  struct Case {
    const char* name;
    std::vector<double> values;
    Eigen::Vector3d expectedBias;
    Eigen::Vector3d expectedTransform;
  };
  const Case cases[] = {
      {"two values", {0.1, 0.2}, Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()},
      {"three values", {0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}},
      {"four values", {0.1, 0.2, 0.3, 0.4}, Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parameter structs are declared before the filter and so outlive it, which matters
    // because a filter keeps a reference to its trail parameters.
    OdometryFilterParameters filter;
    OdometryTrailParameters trail;
    // A positive noise gives the filter a BAT block, whose variance is then 1e-6 * 250000 = 0.25.
    // A list of the wrong length falls back to zero for the biases and to one for BAT.
    trail.noiseInitialBAT = 1e-3;
    filter.initialBGA = c.values;
    filter.initialBAA = c.values;
    filter.initialBAT = c.values;
    const auto ekf =
        createEKF({filter, trail, support::defaultPart<OdometryPropagationParameters>()});
    EXPECT_EQ(ekf->getBGA(), c.expectedBias);
    EXPECT_EQ(ekf->getBAA(), c.expectedBias);
    EXPECT_EQ(ekf->getBAT(), c.expectedTransform);
    EXPECT_NEAR(ekf->getBATVariance()(0), 1e-6 * kNoiseScaleSquared, 1e-9);
  }
}

// The back end's status text embeds this printout, so its layout is fixed byte for byte.
TEST(Ekf, PrintsStateInTwoFixedLines) {
  // The brackets hold standard deviations, not variances: the position prior of 2.5e-5 prints as
  // 0.005 and the time shift's 225 as 15. The space before the line break and the one after it are
  // both part of the format.
  EXPECT_EQ(createEKF(support::ekfParameters())->printState(),
            "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
            " BGA 0 0 0  [5], BAA 0 0 0  [0.0005], SFT 0  [15], t 0.000");

  OdometryFilterParameters filter;
  OdometryTrailParameters trail;
  trail.noiseInitialBAT = 2e-3;
  trail.estimateImuCameraTimeShift = false;
  filter.initialBAA = {0.0123456, -2.5, 1234.5};
  const auto ekf =
      createEKF({filter, trail, support::defaultPart<OdometryPropagationParameters>()});
  // Both are copies, so they still hold the fresh values after the two predictions have changed
  // the filter.
  const Eigen::VectorXd x = ekf->state();
  Eigen::MatrixXd P = ekf->covariance();
  // The first sample only starts the clock at 10.0; the second, at 10.25, makes the elapsed time
  // 0.250 that is printed.
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 10.0);
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 10.25);
  // Only the clock is kept from the propagation; the printed numbers are set here.
  ekf->setState(x);
  // One negative variance inside the position block must be flagged, although the bracket still
  // shows 0.005 from the unchanged 2.5e-5. The bias values show the rounding to three significant
  // digits: 1234.5 becomes 1.23e+03.
  P(1, 1) = -1.0;
  ekf->setCovariance(P);
  ekf->setImuStationary(true);
  EXPECT_EQ(ekf->printState(),
            "POS 0 0 0  [NEGATIVE VARIANCE]  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
            " BGA 0 0 0  [5], BAA 0.0123 -2.5 1.23e+03  [0.0005], BAT 1 1 1  [1], t 0.250 "
            "[stat.]");
}

TEST(Ekf, StartsItsClockWithTheFirstSample) {
  const auto ekf = createEKF(support::ekfParameters());
  double t = 0.0;
  // Before any sample getTime returns false and still writes to its argument, replacing the 0.0
  // with -1.
  EXPECT_FALSE(ekf->getTime(t));
  EXPECT_EQ(t, -1.0);
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 100.5);
  EXPECT_TRUE(ekf->getTime(t));
  EXPECT_EQ(t, 100.5);
  EXPECT_EQ(ekf->getTrailTime(-1), 100.5);
  // The printout shows the time since the first sample, not the sample time itself, so it starts
  // at 0.000 even though the clock reads 100.5. Seven characters are just enough for "t 0.000".
  EXPECT_EQ(ekf->printState().substr(ekf->printState().size() - 7), "t 0.000");
}

TEST(EkfDeathTest, CurrentTimeBeforeTheFirstSampleIsABrokenInvariant) {
  const auto ekf = createEKF(support::ekfParameters());
  // The current pose has no time yet, and asking for it ends the process with a file and line.
  // EXPECT_DEATH runs the call in a child process, so the test program itself survives.
  EXPECT_DEATH(ekf->getTrailTime(-1), "Quillmere ERROR: .*odometry/ekf.*:[0-9]+");
}

TEST(Ekf, TrailTimeWithoutStoredPoseIsOutOfRange) {
  const auto ekf = createEKF(support::ekfParameters());
  // Unlike the current time, a missing trail time is reported by an exception that the caller can
  // catch.
  EXPECT_THROW(ekf->getTrailTime(0), std::out_of_range);
}

// resetTime once doubled the current time by setting the elapsed time to t as well.
TEST(Ekf, ResetTimeRestartsTheClockAtT) {
  const auto ekf = createEKF(support::ekfParameters());
  // No sample is needed first: resetTime starts the clock by itself, and the next sample counts
  // its elapsed time from 5.0.
  ekf->resetTime(5.0);
  double t = 0.0;
  EXPECT_TRUE(ekf->getTime(t));
  EXPECT_EQ(t, 5.0);
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 5.25);
  EXPECT_TRUE(ekf->getTime(t));
  EXPECT_EQ(t, 5.25);
  EXPECT_EQ(ekf->printState().substr(ekf->printState().size() - 7), "t 0.250");
}

TEST(Ekf, RejectsKeyCombinationsItCannotRunWith) {
  struct Case {
    const char* name;
    void (*configure)(OdometryFilterParameters&, OdometryTrailParameters&);
    const char* message;  // empty: accepted
  };
  // Each case changes just the keys it names and leaves the rest at their defaults. The first one
  // is refused because the release update is on by default; switching off either the detection or
  // the release update makes the same propagation setting acceptable.
  const Case cases[] = {
      {"release update without bias-only propagation",
       [](OdometryFilterParameters& p, OdometryTrailParameters&) {
         p.imuStationaryEnabled = true;
         p.imuStationaryBiasOnlyPropagation = false;
       },
       "imuStationaryReleaseUpdate needs imuStationaryBiasOnlyPropagation"},
      {"the same with stationarity detection off",
       [](OdometryFilterParameters& p, OdometryTrailParameters&) {
         p.imuStationaryEnabled = false;
         p.imuStationaryBiasOnlyPropagation = false;
       },
       ""},
      {"release update off",
       [](OdometryFilterParameters& p, OdometryTrailParameters&) {
         p.imuStationaryEnabled = true;
         p.imuStationaryReleaseUpdate = false;
         p.imuStationaryBiasOnlyPropagation = false;
       },
       ""},
      {"negative trail length",
       [](OdometryFilterParameters&, OdometryTrailParameters& trail) {
         trail.cameraTrailLength = -1;
       },
       "cameraTrailLength must not be negative, got -1"},
      {"negative map size",
       [](OdometryFilterParameters&, OdometryTrailParameters& trail) { trail.hybridMapSize = -2; },
       "hybridMapSize must not be negative, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryFilterParameters filter;
    OdometryTrailParameters trail;
    c.configure(filter, trail);
    const EkfParameters parameters{
        filter, trail, support::defaultPart<OdometryPropagationParameters>()};
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(createEKF(parameters));
      continue;
    }
    try {
      // Reaching the next line means that nothing was thrown, which must count as a failure. The
      // message is searched for as a part of the text, so words around it may change.
      createEKF(parameters);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Ekf, TranslationMovesEveryPoseAndKeepsTheCovariance) {
  OdometryTrailParameters parameters;
  parameters.cameraTrailLength = 3;
  parameters.hybridMapSize = 1;
  const auto ekf = createEKF(support::ekfParameters(parameters));
  Eigen::VectorXd x = ekf->state();
  x.head<3>() << 1, 2, 3;
  // Slot i starts at 17 + 7 * i. No pose has been stored by augmentation here, so the test also
  // shows that slots move whether or not they are in use.
  for (int i = 0; i < 3; ++i) x.segment<3>(17 + 7 * i) << i, -i, 2 * i;
  x.tail<3>() << 7, 8, 9;
  ekf->setState(x);
  const Eigen::MatrixXd P = ekf->covariance();

  ekf->translateToPosition(Eigen::Vector3d(-4, 5, 0.5));
  EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d(-4, 5, 0.5));
  // The offset is the target minus the old position: (-4 - 1, 5 - 2, 0.5 - 3). It applies to the
  // current and the trail poses, while the map point keeps its coordinates. A constant shift
  // leaves the covariance as it was.
  const Eigen::Vector3d offset(-5, 3, -2.5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ekf->getTrailPosition(i), x.segment<3>(17 + 7 * i) + offset) << i;
  }
  EXPECT_EQ(ekf->getHybridMapPoint(0), Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(ekf->covariance(), P);
}

TEST(Ekf, InertialStateRoundTripsAndForgetsTheTrail) {
  OdometryTrailParameters parameters;
  parameters.cameraTrailLength = 2;
  const auto ekf = createEKF(support::ekfParameters(parameters));
  // Augmenting needs a running clock, so one sample must come first.
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), 1.0);
  ekf->augmentCameraTrail(-1);
  ASSERT_EQ(ekf->getPoseCount(), 2);

  Eigen::VectorXd state;
  Eigen::MatrixXd covariance;
  ekf->getInertialState(state, covariance);
  ASSERT_EQ(state.size(), 17);
  ASSERT_EQ(covariance.rows(), 17);
  state(4) = 0.5;
  covariance(4, 4) = 3.0;
  const Eigen::MatrixXd before = ekf->covariance();
  // Only the leading 17 entries and their 17 by 17 block are replaced. The cross terms with the 14
  // trail entries stay in the matrix, but the stored trail times are dropped, so the pose count
  // falls from 2 to 1, the current pose alone.
  ekf->setInertialState(state, covariance);
  EXPECT_EQ(ekf->getVelocity()(1), 0.5);
  EXPECT_EQ(ekf->covariance()(4, 4), 3.0);
  EXPECT_EQ(ekf->covariance().block(0, 17, 17, 14), before.block(0, 17, 17, 14));
  EXPECT_EQ(ekf->getPoseCount(), 1);
}

TEST(Ekf, NormalizesOrientationsAndLeavesZeroQuaternionsAlone) {
  OdometryTrailParameters parameters;
  parameters.cameraTrailLength = 2;
  const auto ekf = createEKF(support::ekfParameters(parameters));
  Eigen::VectorXd x = ekf->state();
  // Orientations start at 6 for the current pose and at 17 + 3 = 20 and 27 for the two slots.
  x.segment<4>(6) << 2, 0, 0, 0;
  x.segment<4>(20) << 0, 0, 3, 4;
  x.segment<4>(27).setZero();
  ekf->setState(x);

  // With true only the current orientation is scaled; with false the trail is too, and (0, 0, 3,
  // 4) is divided by its length 5. A zero quaternion has no length to divide by and must stay zero
  // instead of turning into NaN.
  ekf->normalizeQuaternions(true);
  EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(ekf->getTrailOrientation(0), Eigen::Vector4d(0, 0, 3, 4));
  ekf->normalizeQuaternions(false);
  EXPECT_TRUE(ekf->getTrailOrientation(0).isApprox(Eigen::Vector4d(0, 0, 0.6, 0.8)));
  EXPECT_EQ(ekf->getTrailOrientation(1), Eigen::Vector4d::Zero());
}

}  // namespace
}  // namespace odometry
