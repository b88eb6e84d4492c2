/*
 * Tests the quaternion, rotation and pose helpers, along with a few small numeric ones.
 * Quaternions are stored w first and multiply by the Hamilton rule; a pose is a position plus a
 * quaternion whose matrix turns world vectors into body vectors, so the body-to-world matrix holds
 * its transpose. Expected values come from hand-worked cases, from Eigen's own quaternion and
 * matrix operations, or from numeric differentiation. Many tests run one helper's output through
 * another, so a change of convention in one of them shows up as a disagreement.
 */
#include "util/pose_math.hpp"

#include "support/numeric_jacobian.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

using testsupport::IsNearQuaternion;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Unit quaternion (w, x, y, z) turning by `angle` about `axis`.
Eigen::Vector4d turn(double angle, const Eigen::Vector3d& axis) {
  Eigen::Vector4d q;
  // The half angle belongs to the quaternion, and normalizing the axis lets callers pass any
  // non-zero direction.
  q << std::cos(angle / 2), std::sin(angle / 2) * axis.normalized();
  return q;
}

// Hamilton product through Eigen, an implementation independent of the one under test.
Eigen::Vector4d multiply(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  // Eigen's four-number constructor takes w first, but its coefficient storage puts w last; the
  // named accessors on return avoid mixing up the two orders.
  const Eigen::Quaterniond product =
      Eigen::Quaterniond(a(0), a(1), a(2), a(3)) * Eigen::Quaterniond(b(0), b(1), b(2), b(3));
  return {product.w(), product.x(), product.y(), product.z()};
}

Eigen::Matrix3d rotationZ(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// A few orientations that are neither axis-aligned nor near the identity.
std::vector<Eigen::Vector4d> sampleOrientations() {
  // The turns of 0.3 and -1.2 have a positive matrix trace, those of 2.5 and 3.0 a negative one (1
  // + 2 · cos 2.5 = -0.6). Conversions back to a quaternion therefore meet both situations.
  return {turn(0.3, {1, 2, 3}),
          turn(2.5, {-1, 0.5, 0.2}),
          turn(-1.2, {0.1, -0.7, 0.4}),
          turn(3.0, {0, 0.3, -1})};
}

// Builds the matrix that maps v to R(q) · v + t. The quaternion must have unit length, since its
// scale would otherwise end up in the rotation block.
Eigen::Matrix4d rigidTransform(const Eigen::Vector4d& q, const Eigen::Vector3d& t) {
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(q);
  transform.block<3, 1>(0, 3) = t;
  return transform;
}

Eigen::Matrix<double, 9, 1> flatten(const Eigen::Matrix3d& m) {
  // Eigen stores matrices column by column, so entry (r, c) lands at index r + 3c; entry (2, 1),
  // for example, becomes 5.
  return Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data());
}

}  // namespace

// The identity case catches a w-last reading, the turns catch a JPL sign.
TEST(QuaternionToRotationMatrix, RotatesByHamiltonConvention) {
  const double h = std::sqrt(0.5);  // cos and sin of 45 degrees: a quarter turn
  struct Case {
    const char* name;
    Eigen::Vector4d wxyz;
    Eigen::Vector3d input;
    Eigen::Vector3d expected;
  };
  // Read with w last, {1, 0, 0, 0} would be a half turn about x and give (1, -2, -3). With the
  // opposite sign convention the quarter turn about z would send x to -y.
  const Case cases[] = {
      {"identity", {1, 0, 0, 0}, {1, 2, 3}, {1, 2, 3}},
      {"quarter turn about z", {h, 0, 0, h}, {1, 0, 0}, {0, 1, 0}},
      {"quarter turn about x", {h, h, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {"half turn about y", {0, 0, 1, 0}, {1, 0, 0}, {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d rotated = util::quaternionToRotationMatrix(c.wxyz) * c.input;
    EXPECT_TRUE(rotated.isApprox(c.expected, 1e-12)) << rotated.transpose();
    const Eigen::Vector3f rotatedF =
        util::quaternionToRotationMatrix(Eigen::Vector4f(c.wxyz.cast<float>())) *
        c.input.cast<float>();
    EXPECT_TRUE(rotatedF.isApprox(c.expected.cast<float>(), 1e-6f)) << rotatedF.transpose();
  }
}

// No normalisation: a scaled quaternion scales the matrix by |q|².
TEST(QuaternionToRotationMatrix, KeepsHomogeneousScale) {
  struct Case {
    const char* name;
    Eigen::Vector4d wxyz;
    Eigen::Matrix3d expected;
  };
  // {1, 0, 0, 1} has |q|² = 2, so a quarter turn about z appears with its entries doubled. The
  // results are small integers, which is why the comparison can be exact.
  Eigen::Matrix3d twiceQuarterTurn;
  twiceQuarterTurn << 0, -2, 0, 2, 0, 0, 0, 0, 2;
  const Case cases[] = {
      {"twice the identity", {2, 0, 0, 0}, 4 * Eigen::Matrix3d::Identity()},
      {"zero", {0, 0, 0, 0}, Eigen::Matrix3d::Zero()},
      {"unnormalised quarter turn about z", {1, 0, 0, 1}, twiceQuarterTurn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::quaternionToRotationMatrix(c.wxyz), c.expected);
  }
}

// R(q1 ⊗ q2) = R(q1)·R(q2) holds for any quaternions; it catches a swapped off-diagonal pair.
// The quaternions sit inside a state vector, as the filter passes them.
TEST(QuaternionToRotationMatrix, MapsProductToMatrixProduct) {
  Eigen::VectorXd state(10);
  state << 0.5, 1.3, -0.4, 0.8, -0.6, 2.0, 0.1, -0.9, 0.7, 0.3;
  // The segments are views into the state, not Vector4d objects, so the helper has to accept Eigen
  // expressions. Neither has unit length; the scales |q1|² and |q2|² appear on both sides of the
  // identity.
  const auto q1 = state.segment<4>(1);
  const auto q2 = state.segment<4>(5);
  const Eigen::Matrix3d expected =
      util::quaternionToRotationMatrix(q1) * util::quaternionToRotationMatrix(q2);
  EXPECT_TRUE(util::quaternionToRotationMatrix(multiply(q1, q2)).isApprox(expected, 1e-12));
}

TEST(QuaternionToRotationMatrixDerivative, MatchesCentralDifferences) {
  // None of these has unit length: the derivatives treat the four components as free variables of
  // the unnormalised matrix. The last point has w = 0, where terms containing w vanish.
  const Eigen::Vector4d points[] = {
      {0.9, -0.2, 0.3, 0.1}, {1.7, 0.4, -1.1, 0.6}, {0.0, 0.5, 0.5, -0.5}};
  for (const Eigen::Vector4d& q : points) {
    SCOPED_TRACE(testing::Message() << "q = " << q.transpose());
    Eigen::Matrix3d rotation;
    std::array<Eigen::Matrix3d, 4> derivatives;
    util::quaternionToRotationMatrixDerivative(q, rotation, derivatives);
    EXPECT_EQ(rotation, util::quaternionToRotationMatrix(q));

    // Column k holds the flattened derivative by q(k), the layout of a Jacobian with nine outputs
    // and four inputs.
    Eigen::MatrixXd analytic(9, 4);
    for (int k = 0; k < 4; ++k) analytic.col(k) = flatten(derivatives[k]);
    const auto rotationOf = [](const Eigen::VectorXd& v) -> Eigen::VectorXd {
      return flatten(util::quaternionToRotationMatrix(Eigen::Vector4d(v)));
    };
    // The matrix entries are quadratic in q, so central differences have no truncation error. Only
    // rounding remains, which permits the tight tolerance.
    testsupport::expectJacobianNear(rotationOf, q, 1e-6, analytic, 1e-8);

    // The single-precision version serves the SLAM cost functions.
    Eigen::Matrix3f rotationF;
    std::array<Eigen::Matrix3f, 4> derivativesF;
    util::quaternionToRotationMatrixDerivative(
        Eigen::Vector4f(q.cast<float>()), rotationF, derivativesF);
    EXPECT_TRUE(rotationF.cast<double>().isApprox(rotation, 1e-6));
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(derivativesF[k].cast<double>().isApprox(derivatives[k], 1e-6)) << k;
    }
  }
}

namespace {

// A derivative with one flipped entry, for checking that the checker fails the test.
void checkDerivativeWithFlippedEntry() {
  const Eigen::Vector4d q(0.9, -0.2, 0.3, 0.1);
  Eigen::Matrix3d rotation;
  std::array<Eigen::Matrix3d, 4> derivatives;
  util::quaternionToRotationMatrixDerivative(q, rotation, derivatives);
  // This entry is the derivative of 2(yz + wx) by w, that is 2x = -0.4. Being non-zero, it changes
  // by 0.8 when flipped; a zero entry would leave the matrix correct and the checker silent.
  derivatives[0](2, 1) = -derivatives[0](2, 1);
  Eigen::MatrixXd analytic(9, 4);
  for (int k = 0; k < 4; ++k) analytic.col(k) = flatten(derivatives[k]);
  testsupport::expectJacobianNear(
      [](const Eigen::VectorXd& v) -> Eigen::VectorXd {
        return flatten(util::quaternionToRotationMatrix(Eigen::Vector4d(v)));
      },
      q,
      1e-6,
      analytic,
      1e-8);
}

}  // namespace

// Guards the Jacobian tests of every subsystem against a checker that only prints.
TEST(QuaternionToRotationMatrixDerivative, NumericCheckerFailsOnWrongEntry) {
  // Entry (2, 1) flattens to row 5, and the derivative by w is column 0. The statement lives in a
  // free function because this macro cannot refer to local variables of the test.
  EXPECT_NONFATAL_FAILURE(checkDerivativeWithFlippedEntry(), "Jacobian entry (5, 0)");
}

TEST(RotationMatrixToQuaternion, TakesBranchOfLargestDiagonal) {
  struct Case {
    const char* name;
    Eigen::Vector3d diagonal;
    Eigen::Vector4d expected;
  };
  // At a half turn the trace is -1 and w is 0, so a formula that divides by w fails. Each case
  // therefore has to start from the largest component. The sign matters too, since both q and -q
  // describe the rotation and the comparison is exact.
  const Case cases[] = {
      {"identity", {1, 1, 1}, {1, 0, 0, 0}},
      {"half turn about x", {1, -1, -1}, {0, 1, 0, 0}},
      {"half turn about y", {-1, 1, -1}, {0, 0, 1, 0}},
      {"half turn about z", {-1, -1, 1}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::rotationMatrixToQuaternion(c.diagonal.asDiagonal().toDenseMatrix()),
              c.expected);
  }
}

TEST(RotationMatrixToQuaternion, InvertsQuaternionToRotationMatrix) {
  for (const Eigen::Vector4d& q : sampleOrientations()) {
    SCOPED_TRACE(testing::Message() << "q = " << q.transpose());
    const Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(q);
    const Eigen::Vector4d back = util::rotationMatrixToQuaternion(rotation);
    EXPECT_THAT(back, IsNearQuaternion(q, 1e-12));
    if (rotation.trace() > 0) {
      // q and -q give the same matrix. With a positive trace, w² = (1 + trace) / 4 exceeds 1/4, so
      // w is well away from zero and its sign can be demanded.
      EXPECT_GT(back(0), 0.0);
    }
    const Eigen::Vector4f backF =
        util::rotationMatrixToQuaternion(Eigen::Matrix3f(rotation.cast<float>()));
    EXPECT_THAT(backF, IsNearQuaternion(q, 1e-6));
  }
}

TEST(YawRotation, KeepsOnlyTurnAboutVertical) {
  const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
  struct Case {
    const char* name;
    Eigen::Matrix3d rotation;
    Eigen::Matrix3d expected;
  };
  // Both mixed orders are needed. Taking the angle from the first column alone is right for yaw
  // after tilt, but in tilt after yaw the sine of 2.9 arrives scaled by cos 0.4 and the angle
  // would be wrong.
  const Case cases[] = {
      {"identity", Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity()},
      {"yaw alone", rotationZ(0.7), rotationZ(0.7)},
      {"tilt alone", tilt, Eigen::Matrix3d::Identity()},
      {"yaw after tilt", rotationZ(-2.0) * tilt, rotationZ(-2.0)},
      {"tilt after yaw", tilt * rotationZ(2.9), rotationZ(2.9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(util::yawRotation(c.rotation).isApprox(c.expected, 1e-12))
        << util::yawRotation(c.rotation);
  }
}

TEST(AlignYaw, ReturnsFirstWhenSecondDiffersByTurnAboutZ) {
  // A turn of 0.7 radians about z, written with its half angle.
  const Eigen::Vector4d zTurn(std::cos(0.35), 0, 0, std::sin(0.35));
  for (const Eigen::Vector4d& a : sampleOrientations()) {
    SCOPED_TRACE(testing::Message() << "a = " << a.transpose());
    // A z turn on the right leaves R · e_z unchanged, so both inputs share one tilt and the first
    // can be returned in full. Putting the turn on the left would change the tilt for these
    // orientations.
    EXPECT_THAT(util::alignYaw(a, multiply(a, zTurn)), IsNearQuaternion(a, 1e-12));
    EXPECT_THAT(util::alignYaw(a, a), IsNearQuaternion(a, 1e-12));
  }
}

// The result must keep b's tilt: the world's vertical seen from the body, R(q)·e_z.
TEST(AlignYaw, KeepsTiltOfSecond) {
  const std::vector<Eigen::Vector4d> orientations = sampleOrientations();
  for (size_t i = 0; i + 1 < orientations.size(); ++i) {
    const Eigen::Vector4d& a = orientations[i];
    const Eigen::Vector4d& b = orientations[i + 1];
    const Eigen::Vector4d aligned = util::alignYaw(a, b);
    const Eigen::Vector3d up = util::quaternionToRotationMatrix(aligned) * Eigen::Vector3d::UnitZ();
    // Neighbouring samples have different tilts, so returning a unchanged would fail here,
    // although it would satisfy the previous test.
    EXPECT_TRUE(up.isApprox(util::quaternionToRotationMatrix(b) * Eigen::Vector3d::UnitZ(), 1e-12))
        << i;
    EXPECT_NEAR(aligned.norm(), 1.0, 1e-12) << i;
  }
}

TEST(RotationRateBetween, RecoversRateOfRightIncrement) {
  const Eigen::Vector4d b = turn(1.1, {0.3, -1, 0.2});
  struct Case {
    const char* name;
    Eigen::Vector4d a;
    double dt;
    Eigen::Vector3d expected;
  };
  const Eigen::Vector3d rate(0.3, -0.2, 0.5);
  const Eigen::Vector3d slowRate(1e-5, 0, -2e-5);  // angle below the small-angle switch
  // The increments are built as a = b ⊗ turn(|rate| · dt, rate). The 300 degree case must take the
  // shorter way: -60 degrees over 2 seconds is -π/6 per second. A dt of zero or below yields a
  // zero rate even though the orientations differ, so no division by it reaches the result.
  const Case cases[] = {
      {"increment on the right", multiply(b, turn(rate.norm() * 0.1, rate)), 0.1, rate},
      {"negated a", -multiply(b, turn(rate.norm() * 0.1, rate)), 0.1, rate},
      {"tiny angle", multiply(b, turn(slowRate.norm() * 0.01, slowRate)), 0.01, slowRate},
      {"300 degrees is 60 the other way",
       multiply(b, turn(5 * kPi / 3, {0, 0, 1})),
       2.0,
       {0, 0, -kPi / 6}},
      {"same orientation", b, 0.1, {0, 0, 0}},
      {"zero dt", multiply(b, turn(0.2, rate)), 0.0, {0, 0, 0}},
      {"negative dt", multiply(b, turn(0.2, rate)), -0.1, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE((util::rotationRateBetween(c.a, b, c.dt) - c.expected).isZero(1e-9))
        << util::rotationRateBetween(c.a, b, c.dt).transpose();
    // Negating a quaternion keeps its orientation but flips the sign of the relative one, so the
    // rate must not depend on which sign either input carries.
    EXPECT_TRUE((util::rotationRateBetween(c.a, -b, c.dt) - c.expected).isZero(1e-9))
        << "with b negated";
  }
}

// With R(q) mapping world to body, the body's x axis points along R(q)ᵀ·e_x in the world.
TEST(PoseToMatrix, MapsBodyPointsToWorld) {
  const double h = std::sqrt(0.5);
  const Eigen::Vector3d p(1, 2, 3);
  const Eigen::Matrix4d bodyToWorld = util::poseToMatrix(p, Eigen::Vector4d(h, 0, 0, h));
  // q turns world x into body y, so its transpose sends body x to (0, -1, 0), and adding the
  // position gives (1, 1, 3). Without the transpose the point would land on (1, 3, 3).
  EXPECT_TRUE((bodyToWorld * Eigen::Vector4d(1, 0, 0, 1)).isApprox(Eigen::Vector4d(1, 1, 3, 1)));
  EXPECT_TRUE((bodyToWorld * Eigen::Vector4d(0, 0, 0, 1)).isApprox(Eigen::Vector4d(1, 2, 3, 1)));
}

// The four pose helpers must agree on one convention; the IMU-to-camera transform is general
// enough to expose an order or transpose mix-up.
TEST(PoseMatrices, AgreeOnConventionAndInvertEachOther) {
  const Eigen::Matrix4d imuToCamera = rigidTransform(turn(0.8, {0.2, 1, -0.3}), {0.05, -0.1, 0.02});
  const Eigen::Vector3d positions[] = {{0, 0, 0}, {1.5, -2, 0.3}, {-10, 4, 7}};
  const std::vector<Eigen::Vector4d> orientations = sampleOrientations();
  for (size_t i = 0; i < orientations.size(); ++i) {
    const Eigen::Vector4d& q = orientations[i];
    // There are four orientations but three positions, so the index wraps and the last pose reuses
    // the origin.
    const Eigen::Vector3d& p = positions[i % 3];
    SCOPED_TRACE(testing::Message() << "pose " << i);
    const Eigen::Matrix4d bodyToWorld = util::poseToMatrix(p, q);
    const Eigen::Matrix4d worldToCamera = util::poseToWorldToCameraMatrix(p, q, imuToCamera);
    const Eigen::Matrix4d cameraToWorld = util::poseMatrixTimesInverse(p, q, imuToCamera);
    // World-to-camera first undoes the body pose and then applies the IMU-to-camera transform. The
    // next check ties poseMatrixTimesInverse to it as its inverse, bodyToWorld · imuToCamera⁻¹.
    EXPECT_TRUE(worldToCamera.isApprox(imuToCamera * bodyToWorld.inverse(), 1e-12));
    EXPECT_TRUE((cameraToWorld * worldToCamera).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
    EXPECT_TRUE(util::poseToWorldToCameraMatrix(p, q, Eigen::Matrix4d::Identity())
                    .isApprox(bodyToWorld.inverse(), 1e-12));

    // Results land in a state vector, as the filter reads them back.
    Eigen::VectorXd state = Eigen::VectorXd::Zero(7);
    // This computes the inverse of the first matrix times the second: (imuToCamera ·
    // bodyToWorld⁻¹)⁻¹ · imuToCamera reduces to bodyToWorld, so the original position and
    // quaternion come back.
    util::inverseTimesMatrixToPose(worldToCamera, imuToCamera, state.head<3>(), state.tail<4>());
    EXPECT_LT((state.head<3>() - p).norm(), 1e-11) << state.transpose();
    EXPECT_THAT(Eigen::Vector4d(state.tail<4>()), IsNearQuaternion(q, 1e-12));

    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    // With the identity as first matrix the product is bodyToWorld itself, which checks the split
    // into position and quaternion on its own.
    util::inverseTimesMatrixToPose(Eigen::Matrix4d::Identity(), bodyToWorld, position, orientation);
    EXPECT_LT((position - p).norm(), 1e-11);
    EXPECT_THAT(orientation, IsNearQuaternion(q, 1e-12));
  }
}

TEST(PoseMatrices, ZeroQuaternionMarksUnsetPose) {
  const Eigen::Vector3d p(4, 5, 6);
  const Eigen::Matrix4d after = rigidTransform(turn(0.5, {1, 0, 0}), {1, 1, 1});
  // An unset pose gives the plain identity; neither the position nor the extra transform enters
  // the result.
  EXPECT_EQ(util::poseToWorldToCameraMatrix(p, Eigen::Vector4d::Zero(), after),
            Eigen::Matrix4d::Identity());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is not zero and must not pass for an unset pose. It has to stay visible in the result
  // instead of turning into a believable identity.
  EXPECT_TRUE(util::poseToWorldToCameraMatrix(p, Eigen::Vector4d(nan, 0, 0, 0), after)
                  .array()
                  .isNaN()
                  .any());

  // poseToMatrix has no such special case: the unnormalised formula turns a zero quaternion into a
  // zero rotation block, while the position and the last row stay as usual.
  const Eigen::Matrix4d bodyToWorld = util::poseToMatrix(p, Eigen::Vector4d::Zero());
  EXPECT_TRUE(Eigen::Matrix3d(bodyToWorld.topLeftCorner<3, 3>()).isZero(0));
  EXPECT_EQ(Eigen::Vector3d(bodyToWorld.block<3, 1>(0, 3)), p);
  EXPECT_EQ(Eigen::RowVector4d(bodyToWorld.row(3)), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(RigidInverseMatrix, InvertsRigidTransformIgnoringLastRow) {
  const Eigen::Matrix4d transform = rigidTransform(turn(2.2, {1, -1, 0.5}), {3, -1, 2});
  Eigen::Matrix4d garbageLastRow = transform;
  garbageLastRow.row(3) << 7, 8, 9, 10;
  // The last row of a rigid transform is known to be (0, 0, 0, 1), so the inverse follows from the
  // rotation and translation alone. The exact comparison below shows that the other values are
  // never used.
  const Eigen::Matrix4d inverse = util::rigidInverseMatrix(garbageLastRow);
  EXPECT_TRUE((inverse * transform).isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << inverse;
  EXPECT_EQ(inverse, util::rigidInverseMatrix(transform));
}

TEST(ReplaceRotationKeepCentre, KeepsPointMappedToOrigin) {
  const Eigen::Matrix4d transform = rigidTransform(turn(1.0, {0, 1, 1}), {2, -3, 0.5});
  const Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(turn(-0.6, {1, 0.2, 0}));
  const Eigen::Matrix4d result = util::replaceRotationKeepCentre(transform, rotation);
  // The centre c is the point with R · c + t = 0. Keeping it fixed under a new rotation R'
  // requires the translation -R' · c; carrying over the old translation would move it.
  const Eigen::Vector4d centre = transform.inverse() * Eigen::Vector4d(0, 0, 0, 1);
  EXPECT_TRUE((result * centre).isApprox(Eigen::Vector4d(0, 0, 0, 1), 1e-12))
      << (result * centre).transpose();
  EXPECT_EQ(Eigen::Matrix3d(result.topLeftCorner<3, 3>()), rotation);
  EXPECT_EQ(Eigen::RowVector4d(result.row(3)), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(CovarianceToCorrelation, ScalesLeadingSquareBlockByDeviations) {
  struct Case {
    const char* name;
    Eigen::MatrixXd covariance;
    Eigen::MatrixXd expected;
  };
  Eigen::MatrixXd full(2, 2), fullExpected(2, 2), wide(2, 3);
  full << 4, 2, 2, 9;
  fullExpected << 1, 1.0 / 3, 1.0 / 3, 1;
  wide << 4, 2, 100, 2, 9, 100;
  // The variances 4 and 9 give deviations 2 and 3, so the covariance 2 becomes 2 / (2 · 3) = 1/3.
  // In the wide matrix the column of 100s lies outside the leading 2x2 block and must have no
  // effect; without rows the result is 0x0.
  const Case cases[] = {
      {"diagonal", Eigen::Vector2d(4, 9).asDiagonal(), Eigen::Matrix2d::Identity()},
      {"correlated", full, fullExpected},
      {"wider than tall", wide, fullExpected},
      {"empty", Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0)},
      {"no rows", Eigen::MatrixXd(0, 3), Eigen::MatrixXd(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::MatrixXd correlation = util::covarianceToCorrelation(c.covariance);
    // Sizes are asserted first because Eigen requires equal dimensions for isApprox. For an empty
    // result they are the whole check.
    ASSERT_EQ(correlation.rows(), c.expected.rows());
    ASSERT_EQ(correlation.cols(), c.expected.cols());
    EXPECT_TRUE(correlation.isApprox(c.expected, 1e-12) || c.expected.size() == 0) << correlation;
  }
}

TEST(InverseDepthTransform, IsItsOwnInverseWithMatchingDerivatives) {
  const Eigen::Vector3d points[] = {{0.4, -0.3, 2.5}, {-3, 1, -0.7}, {0.05, 0.02, 40}};
  for (const Eigen::Vector3d& point : points) {
    SCOPED_TRACE(testing::Message() << "point " << point.transpose());
    Eigen::Matrix3d jacobian;
    std::array<Eigen::Matrix3d, 3> second;
    const Eigen::Vector3d f = util::inverseDepthTransform(point, jacobian, &second);
    Eigen::Matrix3d unused;
    // Applying the transform twice must return the point, also for the negative depth of -0.7. The
    // Jacobian argument is mandatory even when its value is not wanted, whereas the second
    // derivatives can be left out.
    EXPECT_TRUE(util::inverseDepthTransform(f, unused).isApprox(point, 1e-14));

    testsupport::expectJacobianNear(
        [&unused](const Eigen::VectorXd& v) -> Eigen::VectorXd {
          return util::inverseDepthTransform(Eigen::Vector3d(v), unused);
        },
        point,
        1e-6,
        jacobian,
        1e-7);
    Eigen::MatrixXd secondAnalytic(9, 3);
    // second[k] is the derivative of the whole Jacobian by coordinate k. Flattened into column k,
    // the three form the Jacobian of the flattened Jacobian, which the same numeric checker can
    // compare.
    for (int k = 0; k < 3; ++k) secondAnalytic.col(k) = flatten(second[k]);
    testsupport::expectJacobianNear(
        [](const Eigen::VectorXd& v) -> Eigen::VectorXd {
          Eigen::Matrix3d j;
          util::inverseDepthTransform(Eigen::Vector3d(v), j);
          return flatten(j);
        },
        point,
        1e-6,
        secondAnalytic,
        1e-6);
  }
}

TEST(StandardDeviation, UsesSampleDenominatorOnStridedViews) {
  Eigen::Matrix<double, 2, 4> samples;
  samples << 1, 2, 3, 4,  //
      7, 7, 7, 7;
  // The mean of 1, 2, 3, 4 is 2.5 and the squared deviations add up to 5. Dividing by n - 1 = 3
  // gives 5/3; dividing by n would give 1.25.
  const double expected = std::sqrt(5.0 / 3.0);
  EXPECT_NEAR(util::standardDeviation(Eigen::Vector4d(1, 2, 3, 4)), expected, 1e-15);
  // Within the column-major matrix the values of a row are two doubles apart, so reading them as
  // adjacent memory would mix in the 7s of the second row.
  EXPECT_NEAR(util::standardDeviation(samples.row(0).transpose()), expected, 1e-15);
  EXPECT_EQ(util::standardDeviation(samples.row(1).transpose()), 0.0);
  // With one sample n - 1 is 0; the result must be 0, not the NaN of 0 / 0.
  EXPECT_EQ(util::standardDeviation(Eigen::VectorXd::Constant(1, 5.0)), 0.0);
}

TEST(StandardDeviationDeathTest, EmptyInputIsBug) {
  EXPECT_DEATH(util::standardDeviation(Eigen::VectorXd()), "^Quillmere ERROR: .*pose_math\\.cpp");
}

TEST(Sign, TreatsZeroAndNanAsPositive) {
  struct Case {
    double x;
    double expected;
  };
  // Negative zero compares equal to zero, and NaN fails the test x < 0, so both count as positive.
  // -1e-300 must remain negative; narrowed to float it would become zero and change sign.
  const Case cases[] = {{-2.5, -1},
                        {-1e-300, -1},
                        {3, 1},
                        {0.0, 1},
                        {-0.0, 1},
                        {std::numeric_limits<double>::quiet_NaN(), 1},
                        {-std::numeric_limits<double>::infinity(), -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(util::sign(c.x), c.expected);
  }
}

TEST(RateEstimator, EstimatesRateOverRetainedSamples) {
  std::vector<double> spacedThenFast = {0, 1, 2, 3, 4};  // dropped once 15 later samples arrive
  // That makes 20 samples for a capacity of 15, so those from 4.1 to 5.5 remain: 14 intervals in
  // 1.4 seconds, or 10 per second. Counting all of them would give 19 / 5.5, about 3.5.
  for (int i = 1; i <= 15; ++i) spacedThenFast.push_back(4 + 0.1 * i);
  std::vector<double> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(7 + 0.1 * i);
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<double> times;
    float expected;
  };
  // The rate is the number of intervals over the time they span, so five samples across 0.4
  // seconds give 4 / 0.4 = 10. Fewer than two retained samples have no interval, and equal times
  // have no span; both yield 0 instead of a division by zero.
  const Case cases[] = {
      {"no sample", 15, {}, 0},
      {"one sample", 15, {0.5}, 0},
      {"filling", 15, {0, 0.1, 0.2, 0.3, 0.4}, 10},
      {"exactly full", 15, fifteen, 10},
      {"wrapped: oldest retained is the sixth", 15, spacedThenFast, 10},
      {"equal times", 15, {1, 1, 1}, 0},
      {"capacity one", 1, {0, 0.1, 0.2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::RateEstimator estimator(c.capacity);
    for (double t : c.times) estimator.add(t);
    EXPECT_NEAR(estimator.rate(), c.expected, 1e-4);
  }
}

TEST(RateEstimatorDeathTest, ZeroCapacityIsBug) {
  EXPECT_DEATH(util::RateEstimator(0), "^Quillmere ERROR: .*pose_math\\.cpp");
}
