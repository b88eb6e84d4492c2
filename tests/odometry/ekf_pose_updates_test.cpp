/*
 * Checks the filter's position, orientation, height, pose-list and relative-pose updates, and the
 * rigid move made by setPose, by reading the state and covariance back afterwards. A test builds a
 * filter, often overwrites part of its state or covariance, applies an update and compares the
 * result with a closed form, a second filter or a matrix product assembled in the test. Pose index
 * -1 is the current pose, and 0 upwards are trail poses. Where plain numbers index the state, the
 * current position starts at 0, its quaternion at 6, and trail pose i at 17 + 7i, three position
 * entries before four quaternion entries. Covariances inside the filter carry the square of the
 * noise scale, so variances handed to an update must be multiplied by it before the two are
 * compared.
 */
#include "odometry/ekf_pose_updates.hpp"

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/pose_math.hpp"

#include "coupled_ekf.hpp"
#include "support/numeric_jacobian.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace odometry {
namespace {

using fixtures::coupledFilter;
using fixtures::FilterParts;
using fixtures::randomCovariance;
using fixtures::smallTrail;

// A unit quaternion (w, x, y, z) of a turn by `angle` about `axis`.
Eigen::Vector4d turn(double angle, const Eigen::Vector3d& axis) {
  // The axis is normalised here, so callers may pass one of any non-zero length, such as (1, -1,
  // 2).
  return util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// The pose of `current` in the frame of `reference`, as the relative update measures it.
RelativePoseMeasurement relativePose(const Eigen::Vector3d& referencePosition,
                                     const Eigen::Vector4d& referenceOrientation,
                                     const Eigen::Vector3d& position,
                                     const Eigen::Vector4d& orientation) {
  // Inverse reference times current cancels the world frame: moving both poses by the same rigid
  // motion leaves the measurement as it was.
  const Eigen::Matrix4d transform =
      util::poseToMatrix(referencePosition, referenceOrientation).inverse() *
      util::poseToMatrix(position, orientation);
  RelativePoseMeasurement measurement;
  measurement.position = transform.topRightCorner<3, 1>();
  // The rotation block is transposed before the conversion because the filter's quaternions
  // describe the inverse of the IMU-to-world rotation; the setPose test below transposes for the
  // same reason.
  measurement.orientation =
      util::rotationMatrixToQuaternion(transform.topLeftCorner<3, 3>().transpose());
  // A default only: the two tests that feed the measurement to a filter replace it with their own
  // covariance.
  measurement.covariance = 1e-6 * Eigen::Matrix<double, 6, 6>::Identity();
  return measurement;
}

// With a diagonal prior each axis is a scalar Kalman update: the gain is prior / (prior + scaled),
// and the variance left is prior * scaled / (prior + scaled). The expected position is the gain
// times the measurement alone, which relies on a new filter starting at the origin.
TEST(EkfUpdate, PositionUpdateMovesByTheVarianceRatioAndLeavesUncoupledEntries) {
  FilterParts parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::VectorXd x = ekf->state();
  const double prior = ekf->covariance()(0, 0);
  const double variance = 4e-10;
  // The factor is the squared noise scale: 4e-10 * 250000 = 1e-4. A prior variance of 1e-4 would
  // therefore move the position exactly half way.
  const double scaled = variance * 500.0 * 500.0;
  ekf->positionUpdate(Eigen::Vector3d(1.0, -2.0, 0.5), -1, variance);
  const Eigen::Vector3d expected = prior / (prior + scaled) * Eigen::Vector3d(1.0, -2.0, 0.5);
  EXPECT_TRUE(ekf->getPosition().isApprox(expected, 1e-12)) << ekf->getPosition().transpose();
  // Compared exactly, not within a tolerance: an entry with no correlation to the position has a
  // gain of zero and must not change by even a rounding error.
  EXPECT_EQ(ekf->state().tail(ekf->getStateDimension() - 3), x.tail(x.size() - 3));
  EXPECT_NEAR(ekf->covariance()(0, 0), prior * scaled / (prior + scaled), 1e-12 * prior);
}

// The measurement variance becomes 1e-6 * 250000 = 0.25 in the filter's units. What is left of the
// 3 m step is 3 * 0.25 / (prior + 0.25), so the 1e-9 bound holds only while a new trail pose has a
// prior variance above about 7.5e8. A tighter initial trail in the fixture would break this test.
TEST(EkfUpdate, PositionUpdateOfATrailPoseMovesThatPose) {
  FilterParts parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  ekf->positionUpdate(Eigen::Vector3d(3.0, 0.0, 0.0), 2, 1e-6);
  EXPECT_NEAR(ekf->getTrailPosition(2).x(), 3.0, 1e-9);
  EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->getTrailPosition(1), Eigen::Vector3d::Zero());
}

TEST(EkfUpdate, OrientationUpdateComparesWithTheNearerSignOfTheMeasurement) {
  FilterParts parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::Vector4d q = Eigen::Vector4d(0.8, 0.2, -0.4, 0.4).normalized();
  Eigen::VectorXd x = ekf->state();
  x.segment<4>(6) = q;
  ekf->setState(x);
  // q and -q are the same rotation, so the residual must be zero. Subtracting without choosing the
  // sign would give -2q and pull the state through zero.
  ekf->orientationUpdate(-q, 1e-4);
  EXPECT_TRUE(ekf->getOrientation().isApprox(q, 1e-12)) << ekf->getOrientation().transpose();

  // A measurement orthogonal to the state is a tie: its negative is used.
  x.segment<4>(6) << 1, 0, 0, 0;
  ekf->setState(x);
  ekf->orientationUpdate(Eigen::Vector4d(0, 1, 0, 0), 1e-4);
  // The measurement (0, 1, 0, 0) is used as (0, -1, 0, 0), so the x component has to turn
  // negative; the other choice at the tie would make it positive.
  EXPECT_LT(ekf->getOrientation()(1), -0.1) << ekf->getOrientation().transpose();
}

TEST(EkfUpdate, UpdatesThatSymmetrizeLeaveAnExactlySymmetricCovariance) {
  FilterParts parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 13);
  Eigen::MatrixXd P = ekf->covariance();
  // Only one of the two mirrored entries is changed, so the exact comparison below fails unless
  // the update itself symmetrizes.
  P(0, 5) += 1e-9;  // a small asymmetry, as rounding leaves
  ekf->setCovariance(P);
  ekf->positionUpdate(Eigen::Vector3d(1, 1, 1), -1, 1e-3);
  EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
  // This update starts from a matrix that is already symmetric, so it checks that the orientation
  // update leaves no rounding asymmetry of its own.
  ekf->orientationUpdate(Eigen::Vector4d(1, 0, 0, 0), 1e-3);
  EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
}

TEST(EkfUpdate, ZeroAltitudeUpdatePullsHeightTowardsZero) {
  FilterParts parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 19);
  const Eigen::Vector3d before = ekf->getPosition();
  // The fraction of the height left is scaled / (prior + scaled). With 1e-8 * 250000 = 2.5e-3,
  // falling below a thousandth needs a prior height variance of about 2.5 or more. The strict
  // comparison also needs a starting height other than zero.
  ekf->zeroAltitudeUpdate(1e-8);
  EXPECT_LT(std::abs(ekf->getPosition().z()), 1e-3 * std::abs(before.z()));
}

// An empty list has nothing to measure, and a single pose has no second one to be relative to. The
// far-off position (5, 5, 5) would visibly move the state if the lone pose were used.
TEST(EkfUpdate, PoseListsWithoutEnoughItemsChangeNothing) {
  FilterParts parameters = smallTrail();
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
  FilterParts parameters = smallTrail();
  const auto ekf = createEKF(parameters);
  const Eigen::Vector4d turned = Eigen::Vector4d(0.9, 0.0, 0.0, 0.3).normalized();
  ekf->poseUpdates(
      {{Eigen::Vector3d(1, 2, 3), turned, 1}, {Eigen::Vector3d(0, 0, 1), -turned, -1}}, true, 1e-8);
  EXPECT_TRUE(ekf->getTrailPosition(1).isApprox(Eigen::Vector3d(1, 2, 3), 1e-6));
  EXPECT_TRUE(ekf->getTrailOrientation(1).isApprox(turned, 1e-6));
  // The current pose's prior is tight; it moves towards the measurement, with the nearer sign.
  EXPECT_GT(ekf->getPosition().z(), 0.0);
  // -turned has a z component of about -0.316, which becomes +0.316 once the sign is flipped, so a
  // positive z here shows that the flip took place.
  EXPECT_GT(ekf->getOrientation()(3), 0.0);
  // Trail pose 0 is not in the list and has no correlation with the listed poses, so it must stay
  // exactly where it was.
  EXPECT_EQ(ekf->getTrailPosition(0), Eigen::Vector3d::Zero());
}

TEST(EkfUpdate, RelativePoseUpdateConsistentWithTheStateChangesNoMean) {
  FilterParts parameters = smallTrail();
  auto ekf = coupledFilter(parameters, 29);
  Eigen::VectorXd x = ekf->state();
  // Entries 17 to 23 are trail pose 0 and 24 to 30 are trail pose 1. Their positions differ by (1,
  // 2, 0), and so do the two measured positions, since the offset cancels. The residual is
  // therefore zero.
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
  // The covariance of this filter is coupled, so a residual that was not zero would spread through
  // the gain to the rest of the state; comparing the whole vector catches that.
  EXPECT_TRUE(ekf->state().isApprox(x, 1e-12));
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
  // At 0.3 rad the scalar part of the relative quaternion is cos(0.15), about 0.99, and the vector
  // part is small. At 3.0 rad it is cos(1.5), about 0.07, and the vector part has nearly full
  // length, so the cases exercise both ends of the derivative.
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
    // The order of these 14 entries is the order of the Jacobian's columns: reference position 0
    // to 2, reference quaternion 3 to 6, current position 7 to 9, current quaternion 10 to 13.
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
    // The residual must not depend on whether a Jacobian is asked for; the filter could otherwise
    // linearise about a different value from the one it corrects.
    EXPECT_TRUE(value.isApprox(residual(x), 1e-15));
    // Makes sure the poses and the measurement really disagree, so that the comparisons are not
    // made at a perfect match. The position offset alone is about 0.06 m long.
    EXPECT_GT(value.norm(), 0.01);
    testsupport::expectJacobianNear(residual, x, 1e-6, jacobian, 1e-6, 1e-9);
  }
}

// One update on a wide current pose and a tight measurement leaves the poses as the measurement
// places them relative to each other, against a trail pose or a fixed reference pose alike; a
// residual or Jacobian of the wrong sign would move them away.
TEST(EkfRelativePoseUpdate, PullsTheCurrentPoseToTheMeasuredMotion) {
  FilterParts parameters = smallTrail();
  // Multiplying by this turns a plain variance into the units of the filter's covariance.
  const double scale = parameters.propagation.noiseScale * parameters.propagation.noiseScale;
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
    // Adds a variance of 1, before scaling, to position, velocity and orientation. Against a
    // measurement variance of 1e-10 the gain is close to one, so a residual left after the update
    // comes from linearising and not from a prior that held the pose back.
    P.topLeftCorner(10, 10) += scale * Eigen::MatrixXd::Identity(10, 10);
    ekf->setCovariance(P);

    // Taken after setState, so the target is a small step from the pose the update starts at:
    // about 0.037 m and 0.02 rad. Their product, about 7.5e-4, is the size of the second-order
    // error and sets the scale of the 1e-3 bound below.
    const Eigen::Vector3d targetPosition = ekf->getPosition() + Eigen::Vector3d(0.02, -0.03, 0.01);
    const Eigen::Vector4d targetOrientation =
        util::wxyzFromQuaternion(util::quaternionFromWxyz(ekf->getOrientation()) *
                                 util::quaternionFromWxyz(turn(0.02, {1, -1, 2})));
    RelativePoseMeasurement measurement =
        relativePose(referencePosition, referenceOrientation, targetPosition, targetOrientation);
    measurement.covariance = 1e-10 * Eigen::Matrix<double, 6, 6>::Identity();
    if (fixedReference) {
      // A zero covariance declares the reference exactly known, so the correction goes to the
      // filter's state alone.
      ekf->relativePoseUpdate(
          measurement,
          {referencePosition, referenceOrientation, Eigen::Matrix<double, 7, 7>::Zero()});
    } else {
      ekf->relativePoseUpdate(measurement, 2);
    }
    // Trail pose 2 serves as the reference in both cases. With the fixed reference it still holds
    // the same pose, and moves only through its correlations with the current pose, whose share
    // the variance added above keeps small.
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
  // The measurement sees the reference only through its Jacobian, so an independent reference with
  // covariance C adds H C H^T to the measurement noise. That gives the other entries the same gain
  // whether the reference sits in the state or outside it.
  FilterParts parameters = smallTrail();
  const double scale = parameters.propagation.noiseScale * parameters.propagation.noiseScale;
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
  // Clearing both the rows and the columns, three for the position and four for the quaternion,
  // removes each correlation of the reference and keeps the matrix symmetric.
  for (const int first : {position, orientation}) {
    P.middleRows(first, first == position ? 3 : 4).setZero();
    P.middleCols(first, first == position ? 3 : 4).setZero();
  }
  const std::array<int, 7> entries = layout.poseEntries(1);
  for (int i = 0; i < 7; ++i) {
    // The state's copy carries the scale, while the same matrix is passed unscaled to the
    // fixed-reference update below. Scaling both, or neither, would make the two filters disagree.
    // The entries must also come in the order of the 7 by 7 matrix.
    for (int j = 0; j < 7; ++j) P(entries[i], entries[j]) = scale * reference(i, j);
  }
  inTrail->setCovariance(P);
  // This filter holds the same trail pose 1, but its update does not refer to it. That pose is
  // corrected in one filter and left alone in the other, which is why its entries are excluded
  // from the comparison.
  auto fixed = createEKF(parameters);
  fixed->setState(x);
  fixed->setCovariance(P);

  // The current position is measured (0.1, 0, -0.05) away from the state, which gives the update a
  // residual; without one the two means would agree whatever the gains were.
  RelativePoseMeasurement measurement = relativePose(x.segment<3>(position),
                                                     x.segment<4>(orientation),
                                                     x.head<3>() + Eigen::Vector3d(0.1, 0, -0.05),
                                                     x.segment<4>(layout.orientationIndex(-1)));
  measurement.covariance = randomCovariance(6, 47, 1e-3);
  inTrail->relativePoseUpdate(measurement, 1);
  fixed->relativePoseUpdate(measurement,
                            {x.segment<3>(position), x.segment<4>(orientation), reference});

  // Every entry but the reference's.
  std::vector<int> others;
  for (int i = 0; i < inTrail->getStateDimension(); ++i) {
    if (std::count(std::begin(entries), std::end(entries), i) == 0) others.push_back(i);
  }
  for (const int i : others) {
    EXPECT_NEAR(inTrail->state()(i), fixed->state()(i), 1e-9) << i;
    for (const int j : others) {
      // The covariance entries carry the squared noise scale, so the tolerance does too; it
      // amounts to 1e-9 in plain units.
      EXPECT_NEAR(inTrail->covariance()(i, j), fixed->covariance()(i, j), 1e-9 * scale)
          << i << ", " << j;
    }
  }
  // Two updates that both did nothing would pass the comparisons above, so this demands a change.
  EXPECT_NE(inTrail->state(), x);
}

// setPose moves everything by one rigid motion. The covariance is checked against the dense
// product with the transform assembled here.
TEST(EkfSetPose, MovesEveryPoseRigidlyAndTransformsTheCovariance) {
  FilterParts parameters = smallTrail();
  // One map point adds three entries at the end of the state, reached below through tail<3>().
  parameters.trail.hybridMapSize = 1;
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
  // Trail pose 3 is the one placed on the target; the other poses follow by the motion that takes
  // it there.
  ekf->setPose(targetPosition, targetOrientation, 3);

  EXPECT_TRUE(ekf->getTrailPosition(3).isApprox(targetPosition, 1e-12));
  EXPECT_TRUE(ekf->getTrailOrientation(3).isApprox(targetOrientation, 1e-12));
  // The map point keeps its value exactly: setPose does not apply the motion to it, and the
  // transform T below has an identity block there.
  EXPECT_EQ(ekf->getHybridMapPoint(0), Eigen::Vector3d(4, 5, 6));

  // The current pose relative to trail pose 3 is unchanged: world-from-IMU compositions agree.
  auto imuToWorld = [](const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
    pose.translation() = p;
    return pose;
  };
  // Entries 38 and 41 are 17 + 7 * 3 and 20 + 7 * 3, trail pose 3. A motion G applied to both
  // poses cancels, as (G T3)^-1 (G T) = T3^-1 T.
  const Eigen::Isometry3d before = imuToWorld(x.segment<3>(38), x.segment<4>(41)).inverse() *
                                   imuToWorld(x.head<3>(), x.segment<4>(6));
  const Eigen::Isometry3d after =
      imuToWorld(ekf->getTrailPosition(3), ekf->getTrailOrientation(3)).inverse() *
      imuToWorld(ekf->getPosition(), ekf->getOrientation());
  EXPECT_TRUE(after.matrix().isApprox(before.matrix(), 1e-12));

  const Eigen::Quaterniond qo(x(41), x(42), x(43), x(44));
  // An orientation q becomes q * delta. For trail pose 3 that is qo * conj(qo) * target, which is
  // the target itself.
  const Eigen::Quaterniond delta = qo.conjugate() * Eigen::Quaterniond(targetOrientation(0),
                                                                       targetOrientation(1),
                                                                       targetOrientation(2),
                                                                       targetOrientation(3));
  // Transposed because the quaternions hold the inverse of the IMU-to-world rotation: multiplying
  // q by delta on the right turns world vectors by the transpose of delta's matrix.
  const Eigen::Matrix3d A = delta.toRotationMatrix().transpose();
  Eigen::Matrix4d M;
  // The matrix of right multiplication by delta in (w, x, y, z) order, so that M * q equals q *
  // delta. Its first row gives the new w: qw dw - qx dx - qy dy - qz dz.
  M << delta.w(), -delta.x(), -delta.y(), -delta.z(), delta.x(), delta.w(), delta.z(), -delta.y(),
      delta.y(), -delta.z(), delta.w(), delta.x(), delta.z(), delta.y(), -delta.x(), delta.w();
  // Entries that are not set below, such as the time shift at 16, keep the identity. The
  // translation does not appear, since adding a constant changes no covariance.
  Eigen::MatrixXd T = Eigen::MatrixXd::Identity(dim, dim);
  T.block<3, 3>(0, 0) = A;
  // The velocity is a world vector, so it turns with the positions but is not shifted.
  T.block<3, 3>(3, 3) = A;
  T.block<4, 4>(6, 6) = M;
  for (int i = 0; i < 4; ++i) {
    T.block<3, 3>(17 + 7 * i, 17 + 7 * i) = A;
    T.block<4, 4>(20 + 7 * i, 20 + 7 * i) = M;
  }
  EXPECT_TRUE(ekf->covariance().isApprox(T * P * T.transpose(), 1e-12));

  // Setting the current pose to the value it already has gives an identity motion, so the trail
  // must stay in place.
  ekf->setPose(ekf->getPosition(), ekf->getOrientation(), -1);
  EXPECT_TRUE(ekf->getTrailPosition(3).isApprox(targetPosition, 1e-12));
}

}  // namespace
}  // namespace odometry
