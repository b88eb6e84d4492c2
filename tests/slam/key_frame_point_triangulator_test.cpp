#include "slam/key_frame_point_triangulator.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

Eigen::Matrix4d translation(const Eigen::Vector3d& t) {
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.block<3, 1>(0, 3) = t;
  return transform;
}

// Perpendicular rays with dyadic numbers: the point (0, 0, 2) comes out exactly, so the distance
// limits are tested at their exact values.
TEST(TriangulateRays, KeepsPointsInFrontOfBothCamerasWithinTheLimits) {
  const Eigen::Vector3d forward(0.0, 0.0, 1.0);
  const Eigen::Vector3d left(-1.0, 0.0, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Eigen::Vector3d first;
    Eigen::Vector3d second;
    Eigen::Vector3d secondCentre;  // in the first camera
    double minDistance;
    double maxDistance;
    bool accepted;
  };
  const Case cases[] = {
      {"in front of both", forward, left, {2.0, 0.0, 2.0}, 0.0, inf, true},
      {"exactly at the maximum distance", forward, left, {2.0, 0.0, 2.0}, 0.0, 2.0, true},
      {"beyond the maximum distance", forward, left, {2.0, 0.0, 2.0}, 0.0, 1.9999, false},
      {"exactly at the minimum distance", forward, left, {2.0, 0.0, 2.0}, 2.0, inf, false},
      {"just beyond the minimum distance", forward, left, {2.0, 0.0, 2.0}, 1.9999, inf, true},
      {"behind the first camera", forward, left, {2.0, 0.0, -2.0}, 0.0, inf, false},
      {"behind the second camera", forward, -left, {2.0, 0.0, 2.0}, 0.0, inf, false},
      {"parallel rays", forward, forward, {1.0, 0.0, 0.0}, 0.0, inf, false},
      {"no baseline", forward, left, {0.0, 0.0, 0.0}, 0.0, inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3d point;
    const bool accepted = slam::triangulateRays(
        c.first, c.second, translation(c.secondCentre), c.minDistance, c.maxDistance, point);
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(point, Eigen::Vector3d(0.0, 0.0, 2.0));
    }
  }
}

// A turned second camera and slightly skew rays: the point is the depth-weighted mean of the
// closest points of the two rays, so a small disagreement moves it by less than the gap.
TEST(TriangulateRays, RecoversAPointSeenByATurnedCamera) {
  const Eigen::Vector3d truth(0.3, -0.2, 3.0);
  Eigen::Matrix4d firstFromSecond = Eigen::Matrix4d::Identity();
  firstFromSecond.block<3, 3>(0, 0) =
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1.0, 0.3).normalized()).toRotationMatrix();
  firstFromSecond.block<3, 1>(0, 3) = Eigen::Vector3d(0.5, 0.05, -0.1);
  const Eigen::Vector3d inSecond =
      firstFromSecond.inverse().topLeftCorner<3, 4>() * truth.homogeneous();
  Eigen::Vector3d point;
  ASSERT_TRUE(slam::triangulateRays(
      truth.normalized(), inSecond.normalized(), firstFromSecond, 0.25, 1e6, point));
  EXPECT_LT((point - truth).norm(), 1e-12);

  const Eigen::Vector3d skew = (inSecond + Eigen::Vector3d(0.0, 0.01, 0.0)).normalized();
  ASSERT_TRUE(slam::triangulateRays(truth.normalized(), skew, firstFromSecond, 0.25, 1e6, point));
  EXPECT_LT((point - truth).norm(), 0.01);
  EXPECT_GT((point - truth).norm(), 1e-4);
}

}  // namespace
