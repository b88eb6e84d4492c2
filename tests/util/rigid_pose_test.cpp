/*
 * Checks that rigid poses compose, invert, compare and convert to and from 4x4 matrices
 * consistently in three precisions: all double, all float, and a double position with a float
 * orientation. Two general poses are built once in double, and the tests narrow them with toFloat
 * and toMixed, so results in different precisions can be held against the same expectation.
 * Equality is exact where the arithmetic rounds nothing, and a tolerance is used elsewhere, about
 * 1e-12 for double and 1e-6 to 1e-5 once a float takes part.
 */
#include "util/rigid_pose.hpp"

#include "support/pose_matchers.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

using testsupport::IsNearPose;
using util::RigidPose;
using util::RigidPoseF;
using util::RigidPoseMixed;

namespace {

// The axis may have any non-zero length: it is normalised here because Eigen's AngleAxis expects a
// unit axis and would otherwise give a quaternion that is not of unit length.
RigidPose pose(const Eigen::Vector3d& position, double angle, const Eigen::Vector3d& axis) {
  return RigidPose::fromPositionAndOrientation(
      position, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

RigidPoseF toFloat(const RigidPose& pose) {
  return RigidPoseF::fromPositionAndOrientation(pose.position.cast<float>(),
                                                pose.orientation.cast<float>());
}

// Narrows the orientation alone; the position stays in double, which the precision tests below
// depend on.
RigidPoseMixed toMixed(const RigidPose& pose) {
  return RigidPoseMixed::fromPositionAndOrientation(pose.position, pose.orientation.cast<float>());
}

Eigen::Quaterniond xyzw(double x, double y, double z, double w) {
  return Eigen::Quaterniond(w, x, y, z);  // Eigen's constructor takes w first
}

// The two rotation axes are not parallel, so kA * kB differs from kB * kA and swapped operands
// show up in the composition tests.
const RigidPose kA = pose({1, -2, 3}, 0.9, {1, 2, -1});
const RigidPose kB = pose({-0.5, 4, 0.25}, -2.1, {0.3, -1, 0.4});

}  // namespace

// Exact equality holds because multiplying by one and adding zero round nothing, and a zero that
// changes sign still compares equal.
TEST(RigidPose, IdentityIsNeutralExactly) {
  EXPECT_EQ(RigidPose::identity().toMatrix(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(RigidPose::identity() * kA, kA);
  EXPECT_EQ(kA * RigidPose::identity(), kA);
  EXPECT_EQ(RigidPoseF::identity() * toFloat(kA), toFloat(kA));
  EXPECT_EQ(toMixed(kA) * RigidPoseMixed::identity(), toMixed(kA));
}

// a·b applies b first: the matrix of the composition is the product in the same order, and a
// pose maps v to R(q)·v + p.
TEST(RigidPose, ComposesLikeItsMatrices) {
  EXPECT_TRUE((kA * kB).toMatrix().isApprox(kA.toMatrix() * kB.toMatrix(), 1e-12));
  const Eigen::Vector3d v(0.3, -1.7, 2.2);
  // homogeneous() appends a 1 to v, which makes the matrix product add the translation column.
  const Eigen::Vector4d mapped = kA.toMatrix() * v.homogeneous();
  EXPECT_TRUE(mapped.head<3>().isApprox(kA.rotationMatrix() * v + kA.position, 1e-12));
  // The quaternion product agrees with the matrix product because kA's orientation has unit
  // length.
  EXPECT_TRUE(mapped.head<3>().isApprox(kA.orientation * v + kA.position, 1e-12));
}

TEST(RigidPose, ToMatrixUsesNormalisedOrientation) {
  const Eigen::Vector3d p(7, 8, 9);
  struct Case {
    const char* name;
    Eigen::Quaterniond orientation;
    Eigen::Matrix3d expectedRotation;
  };
  Eigen::Matrix3d quarterTurnZ;
  quarterTurnZ << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  // The quarter turn (0, 0, 1, 1) has norm √2, so normalised z and w are both 0.7071; then 1 - 2z²
  // = 0 and 2zw = 1, the entries of quarterTurnZ. A zero quaternion cannot be scaled to unit
  // length and must still give a proper rotation, the identity.
  const Case cases[] = {
      {"twice the identity", xyzw(0, 0, 0, 2), Eigen::Matrix3d::Identity()},
      {"zero", xyzw(0, 0, 0, 0), Eigen::Matrix3d::Identity()},
      {"unnormalised quarter turn about z", xyzw(0, 0, 1, 1), quarterTurnZ},
      {"scaled general", Eigen::Quaterniond(3 * kA.orientation.coeffs()), kA.rotationMatrix()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix4d matrix =
        RigidPose::fromPositionAndOrientation(p, c.orientation).toMatrix();
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
    EXPECT_TRUE(rotation.isApprox(c.expectedRotation, 1e-12)) << matrix;
    // The translation is compared exactly, since scaling the orientation must not touch it.
    EXPECT_EQ(Eigen::Vector3d(matrix.block<3, 1>(0, 3)), p);
    EXPECT_EQ(Eigen::RowVector4d(matrix.row(3)), Eigen::RowVector4d(0, 0, 0, 1));
  }
}

// Uses the raw components z = w = 1: the first two diagonal entries are 1 - 2z² = -1 and the
// off-diagonal ones are ∓2zw = ∓2. Callers that need a true rotation from a scaled quaternion get
// it from toMatrix() instead.
TEST(RigidPose, RotationMatrixDoesNotNormalise) {
  Eigen::Matrix3d expected;
  expected << -1, -2, 0, 2, -1, 0, 0, 0, 1;
  const RigidPose scaled = RigidPose::fromPositionAndOrientation({0, 0, 0}, xyzw(0, 0, 1, 1));
  EXPECT_TRUE(scaled.rotationMatrix().isApprox(expected, 1e-15)) << scaled.rotationMatrix();
}

TEST(RigidPose, FromMatrixReturnsUnitOrientation) {
  EXPECT_THAT(RigidPose::fromMatrix(kA.toMatrix()), IsNearPose(kA, 1e-12));

  Eigen::Matrix4d doubled = kB.toMatrix();
  doubled.topLeftCorner<3, 3>() *= 2;
  doubled.row(3) << 5, 5, 5, 5;  // never read
  const RigidPose fromDoubled = RigidPose::fromMatrix(doubled);
  // The conversion is not homogeneous, so only the norm is promised for such a block.
  EXPECT_NEAR(fromDoubled.orientation.norm(), 1.0, 1e-15);
  EXPECT_EQ(fromDoubled.position, kB.position);

  Eigen::Matrix4d zeroBlock = Eigen::Matrix4d::Zero();
  zeroBlock.block<3, 1>(0, 3) << 1, 2, 3;
  const RigidPose fromZero = RigidPose::fromMatrix(zeroBlock);
  // With a trace of 0, Eigen's conversion starts from the largest diagonal entry, here the first:
  // x = sqrt(0 - 0 - 0 + 1) / 2 = 0.5 and the rest 0. Normalising turns 0.5 into 1, a half turn
  // about x and not the identity.
  EXPECT_EQ(fromZero.orientation.coeffs(), xyzw(1, 0, 0, 0).coeffs());
  EXPECT_EQ(fromZero.position, Eigen::Vector3d(1, 2, 3));

  EXPECT_THAT(RigidPoseMixed::fromMatrix(kA.toMatrix()), IsNearPose(toMixed(kA), 1e-6));
  EXPECT_THAT(RigidPoseF::fromMatrix(kA.toMatrix().cast<float>()), IsNearPose(toFloat(kA), 1e-6));
}

TEST(RigidPose, InverseUndoesPose) {
  // One pose is checked with its inverse on the right and the other with it on the left, so both
  // orders are covered.
  EXPECT_THAT(kA * kA.inverse(), IsNearPose(RigidPose::identity(), 1e-12));
  EXPECT_THAT(kB.inverse() * kB, IsNearPose(RigidPose::identity(), 1e-12));
  EXPECT_THAT(toFloat(kA) * toFloat(kA).inverse(), IsNearPose(RigidPoseF::identity(), 1e-6));

  // The conjugate is not divided by |q|².
  const RigidPose scaled = RigidPose::fromPositionAndOrientation({1, -2, 3}, xyzw(0, 0, 0, 2));
  const RigidPose inverse = scaled.inverse();
  // A true inverse of w = 2 would have w = 0.5; the conjugate keeps 2.
  EXPECT_EQ(inverse.orientation.coeffs(), xyzw(0, 0, 0, 2).coeffs());
  // Negating x = 0 gives -0.0, which the comparison above cannot tell from 0, so the sign bit is
  // read.
  EXPECT_TRUE(std::signbit(inverse.orientation.x()));
  EXPECT_EQ(inverse.position, Eigen::Vector3d(-1, 2, -3));
}

// A mixed pose inverts to a double one, so its position keeps double precision.
TEST(RigidPose, MixedInverseIsDoublePrecision) {
  static_assert(std::is_same_v<decltype(RigidPoseMixed().inverse()), RigidPose>);
  const RigidPoseMixed mixed = RigidPoseMixed::fromPositionAndOrientation(
      {10000.0001, 0, 0}, Eigen::Quaternionf::Identity());
  // A float position would have come back as -10000, because 0.0001 is less than half a float step
  // at that size.
  EXPECT_EQ(mixed.inverse().position, Eigen::Vector3d(-10000.0001, 0, 0));
}

TEST(RigidPose, ComparesComponentsUnderIeeeRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    RigidPose a;
    RigidPose b;
    bool equal;
  };
  // Equality is about components, not rotations: w = 1 and w = -1 describe the same rotation yet
  // compare unequal. There is no tolerance either, as 1e-15 added to z = 3 moves it by two double
  // steps of 4.4e-16.
  const Case cases[] = {
      {"signed zero",
       RigidPose::fromPositionAndOrientation({0, 1, 2}, xyzw(0, 0, 0, 1)),
       RigidPose::fromPositionAndOrientation({-0.0, 1, 2}, xyzw(0, 0, 0, 1)),
       true},
      {"NaN position",
       RigidPose::fromPositionAndOrientation({nan, 1, 2}, xyzw(0, 0, 0, 1)),
       RigidPose::fromPositionAndOrientation({nan, 1, 2}, xyzw(0, 0, 0, 1)),
       false},
      {"different w",
       RigidPose::fromPositionAndOrientation({0, 1, 2}, xyzw(0, 0, 0, 1)),
       RigidPose::fromPositionAndOrientation({0, 1, 2}, xyzw(0, 0, 0, -1)),
       false},
      {"different z",
       kA,
       RigidPose::fromPositionAndOrientation(kA.position + Eigen::Vector3d(0, 0, 1e-15),
                                             kA.orientation),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  const RigidPose withNan = RigidPose::fromPositionAndOrientation({0, 0, 0}, xyzw(0, nan, 0, 1));
  // Comparing an object with itself shows that equality takes no shortcut by address.
  EXPECT_FALSE(withNan == withNan);
  EXPECT_TRUE(withNan != withNan);
}

// In mixed·mixed, b's position is rotated in single precision: near 10 000 a float steps by 2⁻¹⁰.
TEST(RigidPose, MixedCompositionRoundsOnlyInSinglePrecisionOperand) {
  const RigidPoseMixed b = RigidPoseMixed::fromPositionAndOrientation(
      {10000.0001, 0, 0}, Eigen::Quaternionf::Identity());
  const double rounded = (RigidPoseMixed::identity() * b).position.x();
  // The float step here is about 0.00098, so the extra 0.0001 rounds away; with a double pose on
  // the left, as in the last check, it survives.
  EXPECT_EQ(rounded, 10000.0);
  EXPECT_EQ(std::fmod(rounded, 1.0 / 1024), 0.0);
  EXPECT_EQ((RigidPose::identity() * b).position.x(), 10000.0001);
}

TEST(RigidPose, CrossPrecisionCompositionWidensNarrowerOperand) {
  static_assert(std::is_same_v<decltype(RigidPoseF() * RigidPoseMixed()), RigidPoseMixed>);
  static_assert(std::is_same_v<decltype(RigidPoseMixed() * RigidPoseF()), RigidPoseMixed>);
  static_assert(std::is_same_v<decltype(RigidPoseMixed() * RigidPose()), RigidPose>);
  static_assert(std::is_same_v<decltype(RigidPose() * RigidPoseMixed()), RigidPose>);
  static_assert(std::is_same_v<decltype(RigidPose() * RigidPoseF()), RigidPose>);

  // Operand order must survive the widening.
  const RigidPose expected = kA * kB;
  // The bound is looser where both operands hold a float orientation and the result does too; with
  // one double operand 1e-6 is enough.
  EXPECT_THAT(toFloat(kA) * toMixed(kB), IsNearPose(toMixed(expected), 1e-5));
  EXPECT_THAT(toMixed(kA) * toFloat(kB), IsNearPose(toMixed(expected), 1e-5));
  EXPECT_THAT(toMixed(kA) * kB, IsNearPose(expected, 1e-6));
  EXPECT_THAT(kA * toMixed(kB), IsNearPose(expected, 1e-6));
  EXPECT_THAT(kA * toFloat(kB), IsNearPose(expected, 1e-6));
}
