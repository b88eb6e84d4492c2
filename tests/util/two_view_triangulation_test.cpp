/*
 * Checks util::triangulateTwoView, which turns two normalised image points and the pose between
 * the cameras into a point, or reports that the geometry is unusable. The first test runs a table
 * of hand-computed cases; the second checks the optional covariance and derivative outputs against
 * numeric differences. Both use one synthetic rig whose observations are exact projections of a
 * known point.
 */
#include "util/two_view_triangulation.hpp"

#include "support/numeric_jacobian.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <optional>

namespace {

// Starting from the identity keeps the bottom row at 0 0 0 1.
Eigen::Matrix4d transform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t.topLeftCorner<3, 3>() = rotation;
  t.topRightCorner<3, 1>() = translation;
  return t;
}

// A turned and shifted second camera: a transposed rotation or an inverted transform would move
// the point.
struct TurnedRig {
  Eigen::Matrix4d firstFromSecond;
  Eigen::Vector3d point;  // first-camera coordinates
  Eigen::Vector2d first;
  Eigen::Vector2d second;
};

TurnedRig turnedRig() {
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1.0, -0.3).normalized()).toRotationMatrix();
  const Eigen::Vector3d translation(0.3, -0.05, 0.1);
  const Eigen::Vector3d point(0.4, -0.3, 3.0);
  // firstFromSecond maps p2 to R * p2 + t, so the point goes into the second camera through the
  // inverse, R^T * (p - t).
  const Eigen::Vector3d inSecond = rotation.transpose() * (point - translation);
  return {transform(rotation, translation), point, point.hnormalized(), inSecond.hnormalized()};
}

}  // namespace

TEST(TriangulateTwoView, PlacesPointOrRejectsGeometry) {
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  const TurnedRig turned = turnedRig();
  struct Case {
    const char* name;
    Eigen::Vector2d first;
    Eigen::Vector2d second;
    Eigen::Matrix4d firstFromSecond;
    // Holds x/z, y/z and 1/z rather than metres. In the first case the second ray runs straight
    // ahead from x = 0.1, so 0.05 * z = 0.1 gives z = 2 and an expected value of (0.05, 0, 0.5).
    std::optional<Eigen::Vector3d> expected;  // none: rejected
  };
  const Case cases[] = {
      {"rays meet 2 m ahead",
       {0.05, 0.0},
       {0.0, 0.0},
       transform(identity, {0.1, 0, 0}),
       Eigen::Vector3d(0.05, 0.0, 0.5)},
      {"rays meet behind the cameras",
       {-0.05, 0.0},
       {0.0, 0.0},
       transform(identity, {0.1, 0, 0}),
       std::nullopt},
      {"parallel rays", {0.0, 0.0}, {0.0, 0.0}, transform(identity, {0.1, 0, 0}), std::nullopt},
      {"baseline below 1 mm",
       {0.00045, 0.0},
       {0.0, 0.0},
       transform(identity, {0.0009, 0, 0}),
       std::nullopt},
      {"baseline of exactly 1 mm",
       {0.0005, 0.0},
       {0.0, 0.0},
       transform(identity, {0.001, 0, 0}),
       Eigen::Vector3d(0.0005, 0.0, 0.5)},
      {"turned second camera",
       turned.first,
       turned.second,
       turned.firstFromSecond,
       Eigen::Vector3d(turned.point.x() / turned.point.z(),
                       turned.point.y() / turned.point.z(),
                       1.0 / turned.point.z())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3d point;
    const bool valid = util::triangulateTwoView(c.first, c.second, c.firstFromSecond, point);
    // Must be an ASSERT: a wrongly accepted case would otherwise dereference an empty optional
    // below.
    ASSERT_EQ(valid, c.expected.has_value());
    if (valid) {
      EXPECT_TRUE(point.isApprox(*c.expected, 1e-9)) << point.transpose();
    }
  }
}

// The weights of the midpoint and the bearing normalisation are easy to differentiate wrongly;
// noisy observations make the rays miss each other so that every term matters.
TEST(TriangulateTwoView, DerivativeMatchesNumericDifferencesAndGivesCovariance) {
  const TurnedRig turned = turnedRig();
  const Eigen::Vector2d first = turned.first + Eigen::Vector2d(0.003, -0.002);
  const Eigen::Vector2d second = turned.second + Eigen::Vector2d(-0.001, 0.004);
  Eigen::Vector3d point;
  Eigen::Matrix3d covariance;
  Eigen::Matrix<double, 3, 4> derivative;
  ASSERT_TRUE(util::triangulateTwoView(
      first, second, turned.firstFromSecond, point, &covariance, &derivative));

  // Asking for the optional outputs must not change the point, hence the exact comparison.
  Eigen::Vector3d plain;
  ASSERT_TRUE(util::triangulateTwoView(first, second, turned.firstFromSecond, plain));
  EXPECT_EQ(point, plain);

  // EXPECT is used here because ASSERT cannot return from a lambda that yields a value.
  const auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
    Eigen::Vector3d result;
    EXPECT_TRUE(util::triangulateTwoView(x.head<2>(), x.tail<2>(), turned.firstFromSecond, result));
    return result;
  };
  Eigen::VectorXd x(4);
  // The order of x fixes the derivative's columns: first x, first y, second x, second y.
  x << first, second;
  testsupport::expectJacobianNear(f, x, 1e-7, derivative, 1e-5);
  // J * J^T is the covariance for independent observations of unit variance.
  EXPECT_TRUE(covariance.isApprox(derivative * derivative.transpose(), 1e-12));
}
