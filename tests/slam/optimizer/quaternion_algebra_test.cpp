#include "slam/optimizer/quaternion_algebra.hpp"

#include "support/numeric_jacobian.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using slam::optimization::quaternionLog;

constexpr double kPi = 3.14159265358979323846;
constexpr double kSeriesThreshold = 0.99999;

Eigen::Vector4d turn(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())).coeffs();
}

// A unit quaternion with the given w and a fixed axis direction.
Eigen::Vector4d withW(double w) {
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  Eigen::Vector4d q;
  q << std::sqrt(1.0 - w * w) * axis, w;
  return q;
}

TEST(QuaternionLog, IsTheShortestRotationVectorForEitherSign) {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  struct Case {
    const char* name;
    Eigen::Vector4d q;
    Eigen::Vector3d expected;
  };
  const Case cases[] = {
      {"identity", Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero()},
      {"quarter turn about x", turn(kPi / 2, {1, 0, 0}), {kPi / 2, 0, 0}},
      {"half turn about z", turn(kPi, {0, 0, 1}), {0, 0, kPi}},
      {"2.5 rad", turn(2.5, axis), 2.5 * axis},
      // 4 rad one way is 2π − 4 the other way; the quaternion has w < 0.
      {"4 rad", turn(4.0, axis), -(2 * kPi - 4.0) * axis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE((quaternionLog(c.q) - c.expected).norm(), 1e-12);
    EXPECT_LE((quaternionLog(-c.q) - c.expected).norm(), 1e-12);
  }
}

TEST(QuaternionLog, DerivativeMatchesCentralDifferencesOnBothSidesOfTheSeriesThreshold) {
  for (const double w : {0.3, 0.9, 0.9999, 0.999995}) {
    for (const double sign : {1.0, -1.0}) {
      SCOPED_TRACE(testing::Message() << "w = " << sign * w);
      const Eigen::Vector4d q = sign * withW(w);
      Eigen::Matrix<double, 3, 4> derivative;
      quaternionLog(q, &derivative);
      // The step keeps every sample on the same side of the threshold.
      testsupport::expectJacobianNear(
          [](const Eigen::VectorXd& x) -> Eigen::VectorXd { return quaternionLog(x); },
          q,
          1e-7,
          derivative,
          1e-6);
    }
  }
}

// The two branches meet: the value jumps by less than 4e-6 of itself, and the w column of the
// derivative drops from about −2/3·vec(q) to zero.
TEST(QuaternionLog, BranchesMeetAtTheSeriesThreshold) {
  for (const double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign);
    const Eigen::Vector4d below = sign * withW(kSeriesThreshold - 1e-12);
    const Eigen::Vector4d above = sign * withW(kSeriesThreshold);
    const Eigen::Vector3d logBelow = quaternionLog(below);
    EXPECT_LT((logBelow - quaternionLog(above)).norm(), 4e-6 * logBelow.norm());
    Eigen::Matrix<double, 3, 4> derivativeBelow, derivativeAbove;
    quaternionLog(below, &derivativeBelow);
    quaternionLog(above, &derivativeAbove);
    EXPECT_TRUE(derivativeBelow.col(3).isApprox(-2.0 / 3.0 * below.head<3>(), 1e-4));
    EXPECT_TRUE(derivativeAbove.col(3).isZero(0.0));
  }
}

// The multiplication matrices against Eigen's own product: a transposed or mis-signed row breaks
// every orientation Jacobian built from them.
TEST(QuaternionAlgebra, MultiplicationMatricesAndRotationAgreeWithEigen) {
  std::mt19937 engine(51);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::Quaterniond a =
        Eigen::Quaterniond(
            Eigen::Vector4d(normal(engine), normal(engine), normal(engine), normal(engine)))
            .normalized();
    const Eigen::Quaterniond b =
        Eigen::Quaterniond(
            Eigen::Vector4d(normal(engine), normal(engine), normal(engine), normal(engine)))
            .normalized();
    const Eigen::Vector4d product = (a * b).coeffs();
    EXPECT_TRUE((slam::optimization::leftMultiplication<double>(a.coeffs()) * b.coeffs())
                    .isApprox(product, 1e-12));
    EXPECT_TRUE((slam::optimization::rightMultiplication<double>(b.coeffs()) * a.coeffs())
                    .isApprox(product, 1e-12));
    EXPECT_TRUE(
        slam::optimization::multiply<double>(a.coeffs(), b.coeffs()).isApprox(product, 1e-12));
    const Eigen::Vector3d v(0.3, -1.2, 2.0);
    EXPECT_TRUE(slam::optimization::rotate<double>(a.coeffs(), v).isApprox(a * v, 1e-12));
    EXPECT_TRUE(slam::optimization::rotateInverse<double>(a.coeffs(), v)
                    .isApprox(a.conjugate() * v, 1e-12));
  }
}

}  // namespace
