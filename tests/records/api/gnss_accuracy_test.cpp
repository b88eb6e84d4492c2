/*
 * Checks, against results worked out by hand, the covariance built from a horizontal and a
 * vertical accuracy, and the single accuracy figure computed from a covariance.
 */
#include "api/gnss_accuracy.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(MakeDiagonalCovariance, SquaresHorizontalTwiceAndVerticalOnce) {
  Eigen::Matrix3d expected = Eigen::Matrix3d::Zero();
  expected.diagonal() << 4, 4, 9;
  EXPECT_EQ(api::makeDiagonalCovariance(2, 3), expected);
}

// The vertical row and column must not count; the off-diagonal horizontal entries must.
TEST(GnssAccuracy, IsTheRootOfTheHorizontalBlocksNorm) {
  struct Case {
    const char* name;
    Eigen::Matrix3d covariance;
    double expected;
  };
  Eigen::Matrix3d withVertical = api::makeDiagonalCovariance(2, 3);
  withVertical.row(2) << 100, 200, 300;
  withVertical.col(2) << 400, 500, 600;
  Eigen::Matrix3d correlated = Eigen::Matrix3d::Zero();
  correlated.topLeftCorner<2, 2>() << 1, 2, 2, 4;
  // For accuracies 2 and 3 the horizontal block is 4, 0, 0, 4, with norm sqrt(16 + 16) = sqrt(32).
  // The correlated block has norm sqrt(1 + 4 + 4 + 16) = 5.
  const Case cases[] = {
      {"diagonal", api::makeDiagonalCovariance(2, 3), std::sqrt(std::sqrt(32.0))},
      {"vertical ignored", withVertical, std::sqrt(std::sqrt(32.0))},
      {"correlated", correlated, std::sqrt(5.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(api::gnssAccuracy(c.covariance), c.expected, 1e-12);
  }
}

}  // namespace
