/*
 * Exercises the trail of past poses: adding the current pose, removing one, conditioning on the
 * oldest, and the covariance edits for map points and biases. The fixture gives each filter a
 * running clock, distinct slot positions and a dense covariance, so that a block copied from or to
 * the wrong place changes a number. Slot 0 is the newest pose, and the pose count is the number of
 * stored trail times plus one for the current pose. Filling the trail first matters wherever a
 * test conditions on the oldest pose, since that step waits for a full trail.
 */
#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

constexpr double kGravity = 9.819;
constexpr double kNoiseScaleSquared = 500.0 * 500.0;
// The trail starts here only without a BAT block; with one it would start at 20.
constexpr int kCam = 17;

// A started filter with a short trail whose slot i holds position (i + 1, 0, 0) and whose
// covariance couples everything, so moved blocks can be told apart.
class EkfTrail : public testing::Test {
 protected:
  std::unique_ptr<EKF> filter(int trailLength, int mapSize = 0) {
    // A deque keeps references to its elements valid when more are appended. Tests that make
    // several filters depend on this, as a vector could move the parameters of an earlier filter.
    OdometryTrailParameters& parameters = parameters_.emplace_back();
    parameters.cameraTrailLength = trailLength;
    parameters.hybridMapSize = mapSize;
    auto ekf = createEKF(support::ekfParameters(parameters));
    // This sample starts the clock, without which augmenting ends the process.
    ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 1.0);
    const int dim = ekf->getStateDimension();
    Eigen::VectorXd x = ekf->state();
    x.head<3>() << -1, -2, -3;
    for (int i = 0; i < trailLength; ++i) x(kCam + 7 * i) = i + 1;
    ekf->setState(x);
    // Eigen draws its random numbers from std::rand, so the fixed seed makes each run repeatable.
    // A matrix times its own transpose plus the identity is symmetric with eigenvalues of at least
    // 1 up to rounding, so it is a valid covariance and can be inverted.
    std::srand(3);
    const Eigen::MatrixXd root = Eigen::MatrixXd::Random(dim, dim);
    ekf->setCovariance(root * root.transpose() + Eigen::MatrixXd::Identity(dim, dim));
    return ekf;
  }

  // Fills the trail by augmenting at times 1.0, 1.1, ...
  void fill(EKF& ekf, int count) {
    for (int i = 0; i < count; ++i) {
      ekf.resetTime(1.0 + 0.1 * i);
      // Each step puts the current pose into slot 0 and pushes the others back. Filling the whole
      // trail therefore replaces the fixture's positions with copies of the current one, and the
      // first time stored ends up in the oldest slot.
      ekf.augmentCameraTrail(-1);
    }
  }

  std::deque<OdometryTrailParameters> parameters_;  // each filter keeps a reference to its own
};

TEST_F(EkfTrail, AugmentCopiesTheCurrentPoseWithItsFullCorrelation) {
  const auto ekf = filter(4);
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->resetTime(2.5);
  ekf->augmentCameraTrail(-1);
  EXPECT_EQ(ekf->getTrailPosition(0), ekf->getPosition());
  EXPECT_EQ(ekf->getTrailOrientation(0), ekf->getOrientation());
  EXPECT_EQ(ekf->getTrailTime(0), 2.5);
  const Eigen::MatrixXd& Q = ekf->covariance();
  // Current pose entries: position 0..2, orientation 6..9.
  const std::vector<int> pose = {0, 1, 2, 6, 7, 8, 9};
  for (int a = 0; a < 7; ++a) {
    for (int b = 0; b < 7; ++b) {
      const double current = P(pose[a], pose[b]);
      // The new slot's own diagonal gets an extra 1e-12 * 250000 = 2.5e-7, while its cross terms
      // with the current pose are exact copies. Without that addition the two poses would be
      // identical in the covariance and the matrix would be singular. The tolerance of 1e-12 is
      // small enough to notice if it is missing.
      const double regularizer = a == b ? 1e-12 * kNoiseScaleSquared : 0.0;
      EXPECT_NEAR(Q(kCam + a, kCam + b), current + regularizer, 1e-12) << a << ", " << b;
      EXPECT_EQ(Q(kCam + a, pose[b]), current) << a << ", " << b;
    }
  }
}

TEST_F(EkfTrail, AugmentLosesTheChosenSlotAndShiftsTheNewerOnes) {
  struct Case {
    const char* name;
    int dropSlot;
    std::vector<double> expectedFirstCoordinates;  // slot 0 holds the current pose (-1)
  };
  // Slots newer than the dropped one move back by one and older slots stay. Dropping slot 2 from
  // 1, 2, 3, 4 loses the 3, moves 1 and 2 back and leaves 4 in place. Dropping slot 0 moves
  // nothing, and -1 is the same as the last slot.
  const Case cases[] = {
      {"drop slot 0 (overwrite)", 0, {-1, 2, 3, 4}},
      {"drop slot 2", 2, {-1, 1, 2, 4}},
      {"drop the oldest", -1, {-1, 1, 2, 3}},
      {"drop the oldest by number", 3, {-1, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter per case puts the coordinates back to 1 to 4 before the next drop.
    const auto ekf = filter(4);
    const Eigen::MatrixXd P = ekf->covariance();
    ekf->augmentCameraTrail(c.dropSlot);
    std::vector<double> first;
    for (int i = 0; i < 4; ++i) first.push_back(ekf->getTrailPosition(i).x());
    EXPECT_EQ(first, c.expectedFirstCoordinates);
    // The kept slots carry their covariance along: slot 3 (index 38) keeps its variance unless it
    // moved or was lost.
    const int kept = c.dropSlot == 0 ? 3 : -1;
    if (kept >= 0) {
      EXPECT_EQ(ekf->covariance()(kCam + 7 * kept, kCam + 7 * kept), P(38, 38));
    }
  }
}

TEST_F(EkfTrail, TrailTimesMoveWithThePoses) {
  const auto ekf = filter(3);
  fill(*ekf, 3);
  EXPECT_EQ(ekf->getPoseCount(), 4);
  EXPECT_EQ(ekf->getTrailTime(0), 1.2);
  EXPECT_EQ(ekf->getTrailTime(2), 1.0);
  // The trail is full, so the time 1.0 leaves as 1.3 enters and the count stays at 4. Dropping
  // slot 1 next removes 1.2 and keeps the older 1.1, just as the poses move.
  ekf->resetTime(1.3);
  ekf->augmentCameraTrail(-1);
  EXPECT_EQ(ekf->getPoseCount(), 4);
  EXPECT_EQ(ekf->getTrailTime(0), 1.3);
  EXPECT_EQ(ekf->getTrailTime(2), 1.1);
  ekf->resetTime(1.4);
  ekf->augmentCameraTrail(1);
  EXPECT_EQ(ekf->getTrailTime(0), 1.4);
  EXPECT_EQ(ekf->getTrailTime(1), 1.3);
  EXPECT_EQ(ekf->getTrailTime(2), 1.1);
}

TEST_F(EkfTrail, AugmentWithoutAStoredTimeForTheDroppedSlotAddsOne) {
  const auto ekf = filter(8);
  // Slot 5 exists in the state, but no time is stored for it yet. Nothing is removed from the
  // times, so the count grows from 1 to 2.
  ekf->augmentCameraTrail(5);
  EXPECT_EQ(ekf->getPoseCount(), 2);
}

TEST_F(EkfTrail, AugmentMatrixOfTheOldestSlotIsWhatAugmentApplies) {
  const auto ekf = filter(3);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd A = ekf->getAugmentationMatrix();
  ekf->augmentCameraTrail(-1);
  // The comparison can be exact because augmentation only moves state entries around: the first
  // coordinates -1, 1, 2, 3 become -1, -1, 1, 2.
  EXPECT_EQ(ekf->state(), A * x);
}

TEST_F(EkfTrail, AugmentOutsideTheTrailThrowsAndChangesNothing) {
  const auto ekf = filter(3);
  const Eigen::VectorXd x = ekf->state();
  // With three slots the accepted values are -1 to 2. The range has to be checked before anything
  // is moved, or the state and the pose count below would differ.
  EXPECT_THROW(ekf->augmentCameraTrail(3), std::out_of_range);
  EXPECT_THROW(ekf->augmentCameraTrail(-2), std::out_of_range);
  EXPECT_EQ(ekf->state(), x);
  EXPECT_EQ(ekf->getPoseCount(), 1);
}

TEST(EkfTrailDeathTest, AugmentBeforeTheFirstSampleIsABrokenInvariant) {
  const auto ekf = createEKF(support::ekfParameters());
  EXPECT_DEATH(ekf->augmentCameraTrail(-1), "Quillmere ERROR: .*odometry/ekf.*:[0-9]+");
}

TEST_F(EkfTrail, DropFirstMovesOlderPosesForwardAndEmptiesTheOldestSlot) {
  const auto ekf = filter(4);
  fill(*ekf, 4);
  Eigen::VectorXd x = ekf->state();
  // Filling left the same position in every slot, so distinct values are set again to show which
  // pose went where.
  for (int i = 0; i < 4; ++i) x(kCam + 7 * i) = 10 * (i + 1);
  ekf->setState(x);
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->dropFirstTrailPose();
  EXPECT_EQ(ekf->getPoseCount(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ekf->getTrailPosition(i).x(), 10 * (i + 2)) << i;
  EXPECT_EQ(ekf->getTrailTime(0), 1.2);
  // The slots held 10, 20, 30 and 40 and now hold 20, 30, 40 and zeros. The last slot starts at 17
  // + 3 * 7 = 38, and its rows and columns must be cleared too, or the moved pose would still be
  // coupled to its old place.
  const int oldest = kCam + 21;
  EXPECT_EQ(ekf->state().segment<7>(oldest), Eigen::VectorXd::Zero(7));
  EXPECT_EQ(ekf->covariance().middleRows<7>(oldest).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(ekf->covariance().middleCols<7>(oldest).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(ekf->covariance().block(kCam, kCam, 7, 7), P.block(kCam + 7, kCam + 7, 7, 7));
  // A zeroed slot stays zero under renormalisation.
  ekf->normalizeQuaternions(false);
  EXPECT_EQ(ekf->getTrailOrientation(3), Eigen::Vector4d::Zero());
}

TEST(EkfTrailDeathTest, DropFirstWithoutAStoredTrailPoseIsABrokenInvariant) {
  const auto ekf = createEKF(support::ekfParameters());
  // The clock is started first so that the empty trail, and not a missing time, is what ends the
  // process.
  ekf->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 1.0);
  EXPECT_DEATH(ekf->dropFirstTrailPose(), "Quillmere ERROR: .*ekf_trail.cpp:[0-9]+");
}

// The conditioned covariance is checked against the inverse of the information block, an
// independent form of the conditional covariance of everything but the oldest pose.
TEST_F(EkfTrail, ConditioningOnTheOldestPoseGivesTheConditionalCovariance) {
  const auto ekf = filter(3);
  fill(*ekf, 3);
  const Eigen::VectorXd x = ekf->state();
  const Eigen::MatrixXd P = ekf->covariance();
  const int dim = ekf->getStateDimension();
  // The oldest pose is the last 7 entries only because this filter has no map points after the
  // trail.
  const int o = dim - 7;
  ekf->conditionOnLastPose();

  EXPECT_EQ(ekf->getPoseCount(), 3);
  EXPECT_EQ(ekf->state(), x);
  const Eigen::MatrixXd& Q = ekf->covariance();
  // Inverting the block of the inverse that belongs to the kept entries gives their covariance
  // once the oldest pose is known. The state does not change, as the pose is taken to be exactly
  // at its estimate.
  const Eigen::MatrixXd conditional = P.inverse().topLeftCorner(o, o).inverse();
  EXPECT_TRUE(Q.topLeftCorner(o, o).isApprox(conditional, 1e-9));
  EXPECT_EQ(Q.block(0, o, o, 7).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(Q.block(o, 0, 7, o).cwiseAbs().maxCoeff(), 0.0);
  // The freed slot goes back to the wide trail prior, 1e4 * 250000 = 2.5e9, here for all seven
  // entries.
  EXPECT_TRUE(Q.block(o, o, 7, 7).isApprox(2.5e9 * Eigen::MatrixXd::Identity(7, 7)));

  testing::internal::CaptureStderr();
  // The first call used up one stored time, so the trail is no longer full and this call only
  // warns.
  ekf->conditionOnLastPose();
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Quillmere WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
  EXPECT_EQ(ekf->covariance(), Q);
}

TEST_F(EkfTrail, ConditioningOnAPerfectlyCorrelatedPoseRemovesThePositionVariance) {
  const auto ekf = filter(2);
  fill(*ekf, 2);
  const int dim = ekf->getStateDimension();
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(dim, dim);
  const int oldest = kCam + 7;
  // Position and oldest position now have variance 1 and covariance 1, so knowing one fixes the
  // other: 1 - 1 * 1 / 1 = 0. The whole matrix is singular, but the 7 by 7 block of the oldest
  // pose can still be inverted.
  for (int k = 0; k < 3; ++k) P(k, oldest + k) = P(oldest + k, k) = 1.0;
  ekf->setCovariance(P);
  ekf->conditionOnLastPose();
  EXPECT_LT(ekf->getPositionCovariance().cwiseAbs().maxCoeff(), 1e-12);
}

TEST_F(EkfTrail, ConditioningWaitsForAFullTrailAndNeedsATrail) {
  const auto partly = filter(3);
  // Two of three slots are stored, which gives a pose count of 3 with the current pose.
  fill(*partly, 2);
  const Eigen::MatrixXd P = partly->covariance();
  testing::internal::CaptureStderr();
  partly->conditionOnLastPose();
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(partly->covariance(), P);
  EXPECT_EQ(partly->getPoseCount(), 3);

  // Without a trail there is no pose to condition on, and nothing to warn about.
  const auto noTrail = filter(0);
  const Eigen::MatrixXd Q = noTrail->covariance();
  testing::internal::CaptureStderr();
  noTrail->conditionOnLastPose();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(noTrail->covariance(), Q);
  EXPECT_EQ(noTrail->getPoseCount(), 1);
}

TEST_F(EkfTrail, HybridMapPointGetsAFreshUncorrelatedVariance) {
  const auto ekf = filter(2, 3);
  const int start = ekf->getHybridMapPointIndex(1);
  // Two slots of 7 come before the map, and point 0 takes 3 more entries, so point 1 starts at 34.
  // The index -1 means no point and is passed through.
  EXPECT_EQ(start, kCam + 14 + 3);
  EXPECT_EQ(ekf->getHybridMapPointIndex(-1), -1);
  const Eigen::MatrixXd P = ekf->covariance();
  ekf->setHybridMapPoint(1, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(ekf->getHybridMapPoint(1), Eigen::Vector3d(4, 5, 6));
  const Eigen::MatrixXd& Q = ekf->covariance();
  EXPECT_TRUE(Q.block(start, start, 3, 3).isApprox(2.5e9 * Eigen::Matrix3d::Identity()));
  // Each row sums to exactly its own variance, so the cross terms left from the old point are
  // gone. The difference below then shows that no entry outside these rows and columns was
  // touched.
  EXPECT_EQ(Q.middleRows<3>(start).cwiseAbs().rowwise().sum(), Eigen::Vector3d::Constant(2.5e9));
  Eigen::MatrixXd rest = Q - P;
  rest.middleRows<3>(start).setZero();
  rest.middleCols<3>(start).setZero();
  EXPECT_EQ(rest.cwiseAbs().maxCoeff(), 0.0);
}

TEST_F(EkfTrail, ClearingTheBiasCovarianceZeroesTheirRowsAndColumns) {
  // The fixture's helper has no BAT option, so the parameters are set here, still in the deque so
  // that they outlive the filter.
  OdometryTrailParameters& parameters = parameters_.emplace_back();
  parameters.noiseInitialBAT = 1e-3;
  parameters.cameraTrailLength = 2;
  const auto ekf = createEKF(support::ekfParameters(parameters));
  const int dim = ekf->getStateDimension();
  std::srand(5);
  const Eigen::MatrixXd root = Eigen::MatrixXd::Random(dim, dim);
  ekf->setCovariance(root * root.transpose());
  ekf->clearImuBiasCovariance();
  EXPECT_EQ(ekf->getBGAVariance(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->getBAAVariance(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->getBATVariance(), Eigen::Vector3d::Zero());
  // With BAT present the three blocks lie side by side, from 10 to 18. Index 19 is the time shift,
  // which must keep its variance.
  EXPECT_EQ(ekf->covariance().middleRows<9>(10).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(ekf->covariance().middleCols<9>(10).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_NE(ekf->covariance()(19, 19), 0.0);
}

TEST_F(EkfTrail, PositiveSemiDefinitenessFollowsTheEigenvalues) {
  const auto ekf = filter(2);
  EXPECT_TRUE(ekf->isPositiveSemiDefinite());
  Eigen::MatrixXd P = ekf->covariance();
  // A negative diagonal entry is enough to force a negative eigenvalue in a symmetric matrix,
  // whatever the other entries are.
  P(3, 3) = -1.0;
  ekf->setCovariance(P);
  EXPECT_FALSE(ekf->isPositiveSemiDefinite());
}

}  // namespace
}  // namespace odometry
