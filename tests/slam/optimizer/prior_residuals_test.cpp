/*
 * Checks the cost functions that tie a single key frame to outside knowledge: a full pose, a
 * position with a body-fixed offset, the direction of gravity and the heading. Terms on a pose
 * take a position block and a quaternion block, those on direction take the quaternion alone, and
 * the switchable pose prior takes a scalar as its third block. One test compares the Jacobians of
 * all of them with central differences; the others use poses whose residual can be worked out by
 * hand.
 */
#include "slam/optimizer/prior_residuals.hpp"

#include "slam/optimizer/cost_function_check.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Geometry>
#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using slamtest::Blocks;
using slamtest::coefficients;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Two step sizes for two precisions. Rounding noise is divided by the step, so single-precision
// results need the coarse step and the looser tolerance; the gauge term is checked with the fine
// pair.
constexpr double kFloatStep = 1e-2;
constexpr double kFloatTolerance = 1e-3;
constexpr double kDoubleStep = 1e-5;
constexpr double kDoubleTolerance = 1e-6;

// The axis is normalised here, so callers may pass a direction of any non-zero length, such as {1,
// -2, 0.5}.
Eigen::Quaterniond turn(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// Blocks hold x, y, z, w; Eigen's constructor wants w first.
Eigen::Quaterniond quaternionOf(const std::vector<double>& c) {
  return Eigen::Quaterniond(c[3], c[0], c[1], c[2]);
}

// Takes the vector by value, so the caller's block keeps its sign.
std::vector<double> negated(std::vector<double> v) {
  for (double& x : v) x = -x;
  return v;
}

// Each diagonal entry is the given value times 1 + 0.2·v, so it keeps the chosen scale; entries
// below the diagonal stay zero.
Eigen::Matrix<float, 6, 6> upperTriangular(std::mt19937& engine, float diagonal) {
  const std::vector<double> v = slamtest::randomVector(engine, 36, 1.0);
  Eigen::Matrix<float, 6, 6> s = Eigen::Matrix<float, 6, 6>::Zero();
  for (int i = 0; i < 6; ++i) {
    s(i, i) = diagonal * (1.0f + 0.2f * static_cast<float>(v[i]));
    for (int j = i + 1; j < 6; ++j) s(i, j) = static_cast<float>(v[6 * i + j]);
  }
  return s;
}

TEST(PriorResiduals, JacobiansMatchCentralDifferences) {
  std::mt19937 engine(31);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<double> position = slamtest::randomVector(engine, 3, 3.0);
    const std::vector<double> orientation = slamtest::randomOrientation(engine);
    const std::vector<double> priorPosition = slamtest::randomVector(engine, 3, 1.0);
    const util::RigidPose prior = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(priorPosition[0], priorPosition[1], priorPosition[2]),
        quaternionOf(slamtest::randomOrientation(engine)));
    // Corner blocks of an upper triangular matrix are upper triangular too, so the smaller terms
    // below take theirs from this one.
    const Eigen::Matrix<float, 6, 6> sqrtInformation = upperTriangular(engine, 30.0f);
    const std::vector<double> a = slamtest::randomVector(engine, 3, 1.0);
    const std::vector<double> b = slamtest::randomVector(engine, 3, 1.0);
    const Eigen::Vector3f direction = Eigen::Vector3f(a[0], a[1], a[2]).normalized();
    const Eigen::Vector3f reference = Eigen::Vector3f(b[0], b[1], b[2]).normalized();
    {
      // The braces end the trace with the block, so a failure names the one term it belongs to.
      SCOPED_TRACE("pose prior");
      const auto cost = slam::optimization::createPosePriorErrorTerm(prior, sqrtInformation);
      slamtest::expectJacobiansNear(
          *cost, {position, orientation}, {false, true}, kFloatStep, kFloatTolerance);
    }
    {
      SCOPED_TRACE("switchable pose prior");
      const auto cost =
          slam::optimization::createPosePriorRobustErrorTerm(prior, sqrtInformation, 0.01f);
      // A switch of 0.7 lies between off and on, so both the pose error and the switch's own prior
      // contribute to the Jacobians.
      slamtest::expectJacobiansNear(
          *cost, {position, orientation, {0.7}}, {false, true, false}, kFloatStep, kFloatTolerance);
    }
    {
      SCOPED_TRACE("absolute position prior");
      const auto cost = slam::optimization::createAbsolutePositionPriorErrorTerm(
          Eigen::Vector3d(0.5, -1.0, 2.0),
          Eigen::Vector3f(0.3f, -0.2f, 0.1f),
          sqrtInformation.topLeftCorner<3, 3>());
      slamtest::expectJacobiansNear(
          *cost, {position, orientation}, {false, true}, kFloatStep, kFloatTolerance);
    }
    {
      SCOPED_TRACE("gravity direction");
      // The two directions are unit vectors at right angles: 0.6² + 0.8² = 1, and the first has
      // only an x part.
      const auto cost = slam::optimization::createGravityDirectionErrorTerm(
          {Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 0.6f, 0.8f)},
          reference,
          sqrtInformation.topLeftCorner<2, 2>());
      slamtest::expectJacobiansNear(*cost, {orientation}, {true}, kFloatStep, kFloatTolerance);
    }
    {
      SCOPED_TRACE("gauge fix");
      const auto cost =
          slam::optimization::createGaugeDirectionFixTerm(direction, reference, 0.14385267f);
      slamtest::expectJacobiansNear(*cost, {orientation}, {true}, kDoubleStep, kDoubleTolerance);
    }
  }
}

// Works with identity weights, so the residual is the bare error: rows 0 to 2 for position, 3 to 5
// for rotation.
TEST(PosePriorErrorTerm, ValueCases) {
  const Eigen::Quaterniond priorOrientation = turn(0.8, {1, -2, 0.5});
  const Eigen::Vector3d priorPosition(1, 2, 3);
  const util::RigidPose prior =
      util::RigidPose::fromPositionAndOrientation(priorPosition, priorOrientation);
  const double angle = 1e-3;
  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, 0.9, -0.4).normalized();
  const Eigen::Vector3d shift(0.1, -0.3, 0.2);
  struct Case {
    const char* name;
    Eigen::Vector3d position;
    Eigen::Quaterniond orientation;
    Eigen::Matrix<double, 6, 1> expected;
  };
  Eigen::Matrix<double, 6, 1> translated, rotated, zero = Eigen::Matrix<double, 6, 1>::Zero();
  // The position error is expressed in the prior's frame, so a world shift appears turned by the
  // inverse prior orientation.
  translated << priorOrientation.conjugate() * shift, 0, 0, 0;
  // The rotation rows are twice the vector part of the difference quaternion. For an angle of 1e-3
  // that departs from the rotation vector by about 4e-11, well inside the tolerance.
  rotated << 0, 0, 0, 2.0 * std::sin(angle / 2) * axis;
  const Case cases[] = {
      {"at the prior", priorPosition, priorOrientation, zero},
      {"translated", priorPosition + shift, priorOrientation, translated},
      // A turn in the prior's own frame shows as that rotation vector.
      {"rotated in the prior's frame",
       priorPosition,
       priorOrientation * turn(angle, axis),
       rotated},
  };
  const auto cost =
      slam::optimization::createPosePriorErrorTerm(prior, Eigen::Matrix<float, 6, 6>::Identity());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::VectorXd r = slamtest::residualsOf(
        *cost, {{c.position.x(), c.position.y(), c.position.z()}, coefficients(c.orientation)});
    EXPECT_LE((r - c.expected).norm(), 1e-6) << r.transpose();
  }

  // The prior's sign is not normalised away: −q̄ flips the rotation rows only.
  Eigen::Quaterniond negatedPrior = priorOrientation;
  // The same rotation with the opposite sign. The coefficients are negated directly, because a
  // conjugate would be a different rotation.
  negatedPrior.coeffs() *= -1.0;
  const auto flipped = slam::optimization::createPosePriorErrorTerm(
      util::RigidPose::fromPositionAndOrientation(priorPosition, negatedPrior),
      Eigen::Matrix<float, 6, 6>::Identity());
  // Both position and rotation are off the prior. The relative comparisons below would say little
  // if either half of the residual were zero.
  const Blocks turned = {{1.1, 2.2, 2.9}, coefficients(priorOrientation * turn(0.1, axis))};
  const Eigen::VectorXd a = slamtest::residualsOf(*cost, turned);
  const Eigen::VectorXd b = slamtest::residualsOf(*flipped, turned);
  EXPECT_TRUE(a.head(3).isApprox(b.head(3), 1e-6));
  // The sign of the prior carries through to the difference quaternion, so its vector part is
  // reversed while the rotation matrix used for position is unchanged.
  EXPECT_TRUE(a.tail(3).isApprox(-b.tail(3), 1e-6));
}

// The residual is position plus rotated offset minus the prior position, which is the origin here,
// so the expected values are plain sums.
TEST(AbsolutePositionPriorErrorTerm, OffsetTurnsWithTheBody) {
  const auto withoutOffset = slam::optimization::createAbsolutePositionPriorErrorTerm(
      Eigen::Vector3d(0, 0, 0), Eigen::Vector3f::Zero(), Eigen::Matrix3f::Identity());
  const auto withOffset = slam::optimization::createAbsolutePositionPriorErrorTerm(
      Eigen::Vector3d(0, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Matrix3f::Identity());
  const Blocks quarterTurn = {{1, 2, 3}, coefficients(turn(kPi / 2, {0, 0, 1}))};

  Eigen::VectorXd r;
  // Without an offset the orientation has no lever to act on, hence an orientation Jacobian of
  // zero.
  const std::vector<Eigen::MatrixXd> j = slamtest::jacobiansOf(*withoutOffset, quarterTurn, &r);
  EXPECT_TRUE(r.isApprox(Eigen::Vector3d(1, 2, 3), 1e-6));
  EXPECT_TRUE(j[1].isZero());

  // The body x axis points along world y after the quarter turn.
  EXPECT_TRUE(
      slamtest::residualsOf(*withOffset, quarterTurn).isApprox(Eigen::Vector3d(1, 3, 3), 1e-6));
  // A turn about the offset's own axis leaves it where it is.
  const Blocks aboutOffset = {{1, 2, 3}, coefficients(turn(0.7, {1, 0, 0}))};
  // (1, 0, 0) is the axis of the turn and stays put, so the sum is (1, 2, 3) + (1, 0, 0) = (2, 2,
  // 3).
  EXPECT_TRUE(
      slamtest::residualsOf(*withOffset, aboutOffset).isApprox(Eigen::Vector3d(2, 2, 3), 1e-6));
}

TEST(GravityDirectionErrorTerm, ZeroAtTheOdometryTiltAndBlindToHeading) {
  const Eigen::Quaterniond odometry = turn(0.4, {1, 0.5, 0});
  // The world's vertical as seen from the body. b1 and b2 are perpendicular to it and to each
  // other, so the residual measures how far the estimated vertical leans towards either.
  const Eigen::Vector3d up = odometry.conjugate() * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d b1 = up.unitOrthogonal();
  const Eigen::Vector3d b2 = up.cross(b1);
  const auto cost =
      slam::optimization::createGravityDirectionErrorTerm({b1.cast<float>(), b2.cast<float>()},
                                                          Eigen::Vector3f::UnitZ(),
                                                          Eigen::Matrix2f::Identity() * 100.0f);
  // The weight is 100, so a limit of 1e-4 allows about 1e-6 of tilt.
  EXPECT_LT(slamtest::residualsOf(*cost, {coefficients(odometry)}).norm(), 1e-4);
  // A turn about the vertical applied from the left changes the heading and leaves the vertical in
  // the body where it was.
  EXPECT_LT(slamtest::residualsOf(*cost, {coefficients(turn(1.3, {0, 0, 1}) * odometry)}).norm(),
            1e-4);
  // Tilting by 0.1 rad moves the vertical by sin(0.1), so the weighted norm is about 9.98.
  EXPECT_GT(slamtest::residualsOf(*cost, {coefficients(turn(0.1, {1, 0, 0}) * odometry)}).norm(),
            1.0);
}

TEST(GaugeDirectionFixTerm, IsTheSineOfTheHeadingChange) {
  const float weight = 0.14385267f;
  const Eigen::Quaterniond odometry = turn(0.6, {0.3, -0.2, 1});
  // The world x axis in body coordinates at the odometry orientation. Rotated by an estimate with
  // the same heading it returns to world x, which is perpendicular to the reference y.
  const Eigen::Vector3f direction = (odometry.conjugate() * Eigen::Vector3d::UnitX()).cast<float>();
  const auto cost =
      slam::optimization::createGaugeDirectionFixTerm(direction, Eigen::Vector3f::UnitY(), weight);
  struct Case {
    const char* name;
    Eigen::Quaterniond change;  // applied in the world frame
    double expected;
  };
  // The residual is the weight times the y component of the changed x axis. A quarter turn gives
  // (0, 1, 0) and so the full weight; a half turn gives (-1, 0, 0) and zero again, so the term
  // cannot tell a reversed heading from the right one. A tilt about x leaves the axis alone, and
  // one about y moves it within the x-z plane.
  const Case cases[] = {
      {"unchanged", Eigen::Quaterniond::Identity(), 0.0},
      {"quarter turn about the vertical", turn(kPi / 2, {0, 0, 1}), weight},
      {"half turn about the vertical", turn(kPi, {0, 0, 1}), 0.0},
      {"small turn about the vertical", turn(0.01, {0, 0, 1}), weight * std::sin(0.01)},
      {"tilt about x", turn(0.05, {1, 0, 0}), 0.0},
      {"tilt about y", turn(0.05, {0, 1, 0}), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(
        slamtest::residualsOf(*cost, {coefficients(c.change * odometry)})(0), c.expected, 1e-7);
  }
}

// Terms built on R(q) name the same rotation for q and −q; a sign-sensitive shortcut breaks this.
TEST(PriorResiduals, RotationTermsIgnoreTheQuaternionSign) {
  std::mt19937 engine(32);
  const std::vector<double> q = slamtest::randomOrientation(engine);
  const std::vector<double> position = {1, 2, 3};
  const auto absolute = slam::optimization::createAbsolutePositionPriorErrorTerm(
      Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3f(0.3f, 0.2f, -0.1f), Eigen::Matrix3f::Identity());
  const auto gravity = slam::optimization::createGravityDirectionErrorTerm(
      {Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY()},
      Eigen::Vector3f::UnitZ(),
      Eigen::Matrix2f::Identity());
  const auto gauge = slam::optimization::createGaugeDirectionFixTerm(
      Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY(), 0.5f);
  EXPECT_TRUE(slamtest::residualsOf(*absolute, {position, q})
                  .isApprox(slamtest::residualsOf(*absolute, {position, negated(q)}), 1e-6));
  EXPECT_TRUE(slamtest::residualsOf(*gravity, {q})
                  .isApprox(slamtest::residualsOf(*gravity, {negated(q)}), 1e-6));
  // The two results are held to 1e-12: in a rotation matrix the coefficients occur as products of
  // two, so negating all four changes nothing.
  EXPECT_NEAR(
      slamtest::residualsOf(*gauge, {q})(0), slamtest::residualsOf(*gauge, {negated(q)})(0), 1e-12);
}

}  // namespace
