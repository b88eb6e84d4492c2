/*
 * Tests the helpers that turn measurement uncertainty and viewing geometry into weights and
 * rotations. Square-root information matrices are checked by multiplying WᵀW with the covariance
 * expected of them, so no particular factorization has to be repeated here. Tangent bases and
 * bearing rotations are checked by their geometric properties, plus exact cases where a tie or
 * threshold decides the result. The tests share no state; the depth test alone builds a map and
 * checks it as cameras are added.
 */
#include "slam/optimization_weights.hpp"

#include "slam/camera_model.hpp"
#include "slam/map.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// The weights must whiten: WᵀW Σ = I for the covariance Σ they stand for.
TEST(OptimizationWeights, VioLinkInformationWhitensPositionAndOrientationSize) {
  Eigen::Matrix3f positionCovariance;
  positionCovariance << 4e-4f, 1e-4f, -5e-5f, 1e-4f, 9e-4f, 2e-4f, -5e-5f, 2e-4f, 1e-3f;
  Eigen::Matrix3f orientationCovariance;
  orientationCovariance << 2e-4f, 5e-5f, 0.0f, 5e-5f, 1e-4f, 0.0f, 0.0f, 0.0f, 3e-4f;
  // The uncertainty block holds orientation in its first nine floats and position in the next
  // nine, while the 6×6 weight puts position first. Both matrices are symmetric, so row or column
  // order within each does not matter.
  slam::PoseUncertainty block;
  Eigen::Map<Eigen::Matrix3f>(block.data()) = orientationCovariance;
  Eigen::Map<Eigen::Matrix3f>(block.data() + 9) = positionCovariance;

  const float positionWeight = 0.25f;
  const float orientationWeight = 0.1f;
  const Eigen::Matrix<float, 6, 6> weight =
      slam::vioLinkInformation(block, positionWeight, orientationWeight);

  // A weight w multiplies the residual, so it divides the covariance by w²: 0.25 inflates position
  // by 16 and 0.1 inflates orientation by 100. Only the Frobenius norm of the orientation
  // covariance survives, about 3.8e-4 here, spread equally over the three axes.
  Eigen::Matrix<float, 6, 6> covariance = Eigen::Matrix<float, 6, 6>::Zero();
  covariance.topLeftCorner<3, 3>() = positionCovariance / (positionWeight * positionWeight);
  covariance.bottomRightCorner<3, 3>() = Eigen::Matrix3f::Identity() *
                                         orientationCovariance.norm() /
                                         (orientationWeight * orientationWeight);
  // The product WᵀW stays the same when W is rotated from the left, so the whitening check alone
  // would accept other factors. This one pins the triangular shape.
  EXPECT_TRUE(weight.isUpperTriangular());
  EXPECT_TRUE((weight.transpose() * weight * covariance).isIdentity(1e-4f))
      << weight.transpose() * weight * covariance;
}

TEST(OptimizationWeights, CovarianceSqrtInformationWhitens) {
  Eigen::Matrix3f covariance;
  covariance << 0.04f, 0.0f, 0.01f, 0.0f, 0.04f, 0.01f, 0.01f, 0.01f, 0.09f;
  const Eigen::Matrix3f weight = slam::covarianceSqrtInformation3(covariance);
  EXPECT_TRUE(weight.isUpperTriangular());
  EXPECT_TRUE((weight.transpose() * weight * covariance).isIdentity(1e-5f));
}

TEST(OptimizationWeights, TangentBasisSpansThePlanePerpendicularToTheDirection) {
  // Covers axes of either sign, a direction whose three components tie, and a general one.
  const Eigen::Vector3f directions[] = {
      Eigen::Vector3f::UnitZ(),
      Eigen::Vector3f::UnitX(),
      -Eigen::Vector3f::UnitY(),
      Eigen::Vector3f(1.0f, 1.0f, 1.0f).normalized(),
      Eigen::Vector3f(0.1f, -0.2f, 0.97f).normalized(),
  };
  for (const Eigen::Vector3f& direction : directions) {
    SCOPED_TRACE(testing::Message() << direction.transpose());
    const auto basis = slam::tangentBasis(direction);
    EXPECT_NEAR(basis[0].norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(basis[1].norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(basis[0].dot(basis[1]), 0.0f, 1e-6f);
    EXPECT_NEAR(basis[0].dot(direction), 0.0f, 1e-6f);
    EXPECT_NEAR(basis[1].dot(direction), 0.0f, 1e-6f);
  }
  // The axis of the smallest component is crossed, and the first vector is taken first.
  const auto vertical = slam::tangentBasis(Eigen::Vector3f::UnitZ());
  // The loop above would also accept a swapped or turned basis; these values fix it. For z, the
  // components x and y tie at zero and x is taken: z × x = y, then z × y = −x.
  EXPECT_TRUE(vertical[0].isApprox(Eigen::Vector3f(0.0f, 1.0f, 0.0f)));
  EXPECT_TRUE(vertical[1].isApprox(Eigen::Vector3f(-1.0f, 0.0f, 0.0f)));
}

TEST(OptimizationWeights, BearingRotationTakesTheRayOntoTheAxis) {
  struct Case {
    const char* name;
    Eigen::Vector2d normalized;
    float depth;
    float inverseDepth;
    bool identity;
  };
  // The last two rows pin the floor on depth: anything below 1 mm, negative values included, gives
  // 1 / 0.001 = 1000.
  const Case cases[] = {
      {"off axis", {0.3, -0.4}, 2.0f, 0.5f, false},
      {"on axis", {0.0, 0.0}, 4.0f, 0.25f, true},
      {"within 1 mrad of the axis", {0.0009, 0.0}, 1.0f, 1.0f, true},
      {"just past 1 mrad", {0.0011, 0.0}, 1.0f, 1.0f, false},
      {"closer than 1 mm", {0.1, 0.1}, 0.0005f, 1000.0f, false},
      {"no depth", {0.1, 0.1}, -1.0f, 1000.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const slam::BearingRotation bearing = slam::bearingRotation(c.normalized, c.depth);
    EXPECT_FLOAT_EQ(bearing.inverseDepth, c.inverseDepth);
    // Zero tolerance demands the exact identity, so a tiny rotation computed inside the 1 mrad
    // limit would fail.
    EXPECT_EQ(bearing.rotation.isIdentity(0.0f), c.identity);
    // Within the limit the ray is left where it is, up to 1 mrad off the axis, which the 1e-6
    // comparison below would reject.
    if (c.identity) continue;
    const Eigen::Vector3f ray =
        Eigen::Vector3f(c.normalized.x(), c.normalized.y(), 1.0f).normalized();
    EXPECT_TRUE((bearing.rotation * ray).isApprox(Eigen::Vector3f::UnitZ(), 1e-6f));
    EXPECT_TRUE((bearing.rotation * bearing.rotation.transpose()).isIdentity(1e-6f));
  }
}

TEST(OptimizationWeights, DepthWeightUsesTheBaselineOfTheFirstTwoCameras) {
  const auto map = slam::Map::create();
  // Without a second camera there is no baseline, and the zero weight removes the depth term
  // instead of dividing by nothing.
  EXPECT_TRUE(slam::depthSqrtInformation(*map, 0.012f, 1.0f).isZero());
  map->addCamera(3);
  EXPECT_TRUE(slam::depthSqrtInformation(*map, 0.012f, 1.0f).isZero());
  // Camera 3 is turned, so the baseline is the other camera's centre seen from it: 0.2 m.
  map->camera(3).pose = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(0.0, 0.0, 0.5),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitY())));
  map->addCamera(5).pose =
      util::RigidPose::compose(util::RigidPose::fromPositionAndOrientation(
                                   Eigen::Vector3d(0.0, 0.2, 0.0), Eigen::Quaterniond::Identity()),
                               map->camera(3).pose);
  map->addCamera(7).pose.position = Eigen::Vector3d(5.0, 0.0, 0.0);  // a third camera counts not
  const Eigen::Matrix3f weight = slam::depthSqrtInformation(*map, 0.02f, 2.0f);
  EXPECT_TRUE(weight.isDiagonal());
  // The numbers agree with 1 / 0.02 = 50 across the ray and 50 · 0.2 / 2 = 5 along it. Using the
  // third camera's distance would change the last entry.
  EXPECT_TRUE(weight.diagonal().isApprox(Eigen::Vector3f(50.0f, 50.0f, 5.0f), 1e-5f))
      << weight.diagonal().transpose();
}

}  // namespace
