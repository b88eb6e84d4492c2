#include "tracker/feature_grid.hpp"

#include "tracker/feature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

tracker::Feature feature(int id, float x, float y) {
  tracker::Feature f;
  f.id = id;
  f.pixels[0] = {x, y};
  return f;
}

// The longer side has 15 cells, the shorter side as many of about the same size as round to,
// but at least one.
TEST(FeatureGrid, SizesCellsByTheLongerSide) {
  struct Case {
    int width;
    int height;
    int rows;
    int columns;
  };
  const Case cases[] = {
      {640, 480, 11, 15},
      {480, 640, 15, 11},
      {1280, 720, 8, 15},
      {15, 15, 15, 15},
      {3000, 10, 1, 15},
      {10, 3000, 15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto grid = tracker::FeatureGrid::create(c.width, c.height);
    const auto statistics = grid->computeStatistics(0.0);
    EXPECT_EQ(statistics->allOrigin.rows(), c.rows);
    EXPECT_EQ(statistics->allOrigin.cols(), c.columns);
    EXPECT_EQ(statistics->recentLost.rows(), c.rows);
    EXPECT_EQ(statistics->recentLost.cols(), c.columns);
    EXPECT_DOUBLE_EQ(statistics->cellWidth, static_cast<double>(c.width) / c.columns);
    EXPECT_DOUBLE_EQ(statistics->cellHeight, static_cast<double>(c.height) / c.rows);
  }
}

// A track from (100, 100) lost at (103, 104) travelled 5 pixels: weight sqrt(5) in cell
// (row 2, column 2) of both "all" grids; the first position of a track is the one that counts.
TEST(FeatureGrid, WeighsLostTracksByTheSquareRootOfTheirTravel) {
  const auto grid = tracker::FeatureGrid::create(640, 480);
  grid->addTrack(feature(7, 100.0f, 100.0f), 1.0);
  grid->addTrack(feature(7, 600.0f, 400.0f), 1.5);
  grid->trackLost(feature(7, 103.0f, 104.0f), 2.0);
  const auto statistics = grid->computeStatistics(2.0);
  EXPECT_NEAR(statistics->allOrigin(2, 2), std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(statistics->allLost(2, 2), std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(statistics->allOrigin.sum(), std::sqrt(5.0), 1e-12);
  EXPECT_EQ(statistics->recentOrigin, statistics->allOrigin);
  EXPECT_EQ(statistics->recentLost, statistics->allLost);
}

// A lost track is forgotten, so losing it again changes nothing,
// and neither does losing a track that was never added.
TEST(FeatureGrid, CountsEachAddedTrackOnce) {
  const auto grid = tracker::FeatureGrid::create(640, 480);
  grid->addTrack(feature(1, 10.0f, 10.0f), 0.0);
  grid->trackLost(feature(1, 10.0f, 26.0f), 1.0);  // 16 pixels: weight 4
  grid->trackLost(feature(1, 500.0f, 400.0f), 1.0);
  grid->trackLost(feature(2, 500.0f, 400.0f), 1.0);
  const auto statistics = grid->computeStatistics(1.0);
  EXPECT_DOUBLE_EQ(statistics->allOrigin(0, 0), 4.0);
  EXPECT_DOUBLE_EQ(statistics->allLost(0, 0), 4.0);
  EXPECT_DOUBLE_EQ(statistics->allOrigin.sum(), 4.0);
  EXPECT_DOUBLE_EQ(statistics->allLost.sum(), 4.0);
}

// Positions outside the image (flow may carry a track there) count in the nearest border cell.
TEST(FeatureGrid, ClampsPositionsOutsideTheImageIntoBorderCells) {
  struct Case {
    float x;
    float y;
    int row;
    int column;
  };
  const Case cases[] = {
      {-5.0f, 700.0f, 10, 0},
      {640.0f, 480.0f, 10, 14},
      {639.5f, 479.9f, 10, 14},
      {300.0f, -0.1f, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    const auto grid = tracker::FeatureGrid::create(640, 480);
    grid->addTrack(feature(3, c.x, c.y), 0.0);
    grid->trackLost(feature(3, c.x + 1.0f, c.y), 0.0);  // weight 1, same cell
    const auto statistics = grid->computeStatistics(0.0);
    EXPECT_DOUBLE_EQ(statistics->allOrigin(c.row, c.column), 1.0);
    EXPECT_DOUBLE_EQ(statistics->allLost(c.row, c.column), 1.0);
  }
}

// "Recent" holds the tracks lost in the 15 seconds before the snapshot, the window start
// excluded; "all" keeps everything.
TEST(FeatureGrid, ForgetsTracksLostBeforeTheRecentWindow) {
  const auto grid = tracker::FeatureGrid::create(640, 480);
  grid->addTrack(feature(1, 10.0f, 10.0f), 0.0);
  grid->trackLost(feature(1, 11.0f, 10.0f), 10.0);
  grid->addTrack(feature(2, 300.0f, 300.0f), 0.0);
  grid->trackLost(feature(2, 301.0f, 300.0f), 12.0);

  const auto before = grid->computeStatistics(24.9);
  EXPECT_DOUBLE_EQ(before->recentOrigin(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(before->recentOrigin.sum(), 2.0);

  const auto at = grid->computeStatistics(25.0);
  EXPECT_DOUBLE_EQ(at->recentOrigin(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(at->recentLost.sum(), 1.0);
  EXPECT_DOUBLE_EQ(at->allOrigin.sum(), 2.0);

  const auto after = grid->computeStatistics(30.0);
  EXPECT_DOUBLE_EQ(after->recentLost.sum(), 0.0);
  EXPECT_DOUBLE_EQ(after->allLost.sum(), 2.0);
}

}  // namespace
