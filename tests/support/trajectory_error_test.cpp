#include "support/trajectory_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace support {
namespace {

std::vector<Eigen::Vector3d> helix() {
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 50; ++i) {
    const double a = 0.2 * i;
    points.emplace_back(3.0 * std::cos(a), 2.0 * std::sin(a), 0.05 * i);
  }
  return points;
}

TEST(TrajectoryError, RemovesYawAndTranslationButNotTilt) {
  const std::vector<Eigen::Vector3d> truth = helix();
  YawTranslation moved;
  moved.yaw = 2.5;  // past π/2, so a sign slip in the angle shows
  moved.translation = Eigen::Vector3d(4.0, -1.0, 0.7);
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> tilted;
  for (const Eigen::Vector3d& point : truth) {
    estimate.push_back(moved.apply(point));
    // A small roll about x: not a freedom of the alignment, so it must remain as error.
    tilted.emplace_back(
        point.x(), 0.99 * point.y() - 0.14 * point.z(), 0.14 * point.y() + 0.99 * point.z());
  }
  const YawTranslation found = alignYawAndTranslation(estimate, truth);
  EXPECT_NEAR(std::remainder(found.yaw + moved.yaw, 2.0 * M_PI), 0.0, 1e-12);
  EXPECT_LT(absoluteTrajectoryError(estimate, truth), 1e-12);
  EXPECT_GT(absoluteTrajectoryError(tilted, truth), 0.05);
}

TEST(TrajectoryError, ErrorIsRootMeanSquareOfResiduals) {
  // Offsets along z alternating ±0.3 keep the centroid and cannot be aligned away.
  const std::vector<Eigen::Vector3d> truth = helix();
  std::vector<Eigen::Vector3d> estimate = truth;
  for (std::size_t i = 0; i < estimate.size(); ++i) estimate[i].z() += i % 2 == 0 ? 0.3 : -0.3;
  EXPECT_NEAR(absoluteTrajectoryError(estimate, truth), 0.3, 1e-9);
}

TEST(TrajectoryError, RefusesMismatchedOrEmptyLists) {
  const std::vector<Eigen::Vector3d> truth = helix();
  EXPECT_THROW(absoluteTrajectoryError({}, {}), std::invalid_argument);
  EXPECT_THROW(absoluteTrajectoryError({truth[0]}, truth), std::invalid_argument);
}

}  // namespace
}  // namespace support
