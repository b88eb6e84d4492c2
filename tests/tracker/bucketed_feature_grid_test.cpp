/*
 * Tests a grid that sorts points into rectangular cells and answers a query with the indices
 * stored around the cell corner nearest to it. The calls have a fixed order: reset chooses the
 * geometry and drops earlier points, add stores points, and rebuildIndex makes them visible to
 * findNearby. The tests pin the cell counts and numbering, the order and reach of the results, and
 * the exceptions for bad geometry or positions.
 */
#include "tracker/bucketed_feature_grid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;

TEST(BucketedFeatures, ChoosesCellsSmallerThanTheFractionUpToTwentyPerAxis) {
  struct Case {
    const char* name;
    int width;
    int height;
    float cellFraction;
    size_t columns;
    size_t rows;
  };
  // The counts agree with a largest cell side of the fraction times the shorter image side, where
  // even a whole quotient gains one cell: at 0.1 that is 48 pixels, so 640 / 48 = 13.3 gives 14
  // columns and 480 / 48 = 10 gives 11 rows. At 0.01 the 4.8 pixels would give 134 columns, cut to
  // 20.
  const Case cases[] = {
      {"640 x 480 at 0.1", 640, 480, 0.1f, 14, 11},
      {"capped: 640 x 480 at 0.01", 640, 480, 0.01f, 20, 20},
      {"unit square of the bearing matcher",
       1,
       1,
       static_cast<float>(std::sin(M_PI / 90) / 2),
       20,
       20},
      {"square at 0.5", 100, 100, 0.5f, 3, 3},
      {"one cell", 50, 40, 2.0f, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker::BucketedFeatures grid;
    grid.reset(c.width, c.height, c.cellFraction);
    const float w = static_cast<float>(c.width);
    const float h = static_cast<float>(c.height);
    // Last cell of the first row, first cell of the last row, and the far corner.
    EXPECT_EQ(grid.cellIndex(w * 0.9999f, 0.0f), c.columns - 1);
    // Cells are numbered row by row: with 14 x 11 cells the last row starts at 10 * 14 = 140.
    // Corners have one more per row and column, so the far one is 11 * 15 + 14 = 179.
    EXPECT_EQ(grid.cellIndex(0.0f, h * 0.9999f), (c.rows - 1) * c.columns);
    EXPECT_EQ(grid.cornerIndex(w * 0.9999f, h * 0.9999f), c.rows * (c.columns + 1) + c.columns);
    // The first cell border along x.
    const float border = w / static_cast<float>(c.columns);
    if (c.columns > 1) {
      EXPECT_EQ(grid.cellIndex(border * 0.999f, 0.0f), 0u);
      EXPECT_EQ(grid.cellIndex(border * 1.001f, 0.0f), 1u);
    }
  }
}

// 640 x 480 at 0.1: 14 x 11 cells of about 45.7 x 43.6 pixels.
class BucketedFeaturesQuery : public testing::Test {
 protected:
  void SetUp() override { grid_.reset(640, 480, 0.1f); }
  std::vector<size_t> nearby(float x, float y) {
    // The 999 must vanish: findNearby has to replace the contents of the vector, not append to
    // them.
    std::vector<size_t> out = {999};
    grid_.findNearby(out, x, y);
    return out;
  }
  tracker::BucketedFeatures grid_;
};

TEST_F(BucketedFeaturesQuery, ListsTheFourCellsAroundTheNearestCornerInOrder) {
  // Corner (1, 1) lies at (45.71, 43.64).
  grid_.add(10, 50.0f, 50.0f);    // right-below
  grid_.add(11, 10.0f, 10.0f);    // left-above
  grid_.add(12, 50.0f, 10.0f);    // right-above
  grid_.add(13, 10.0f, 50.0f);    // left-below
  grid_.add(14, 20.0f, 20.0f);    // left-above, added later
  grid_.add(11, 30.0f, 30.0f);    // the same index again
  grid_.add(15, 100.0f, 100.0f);  // outside the four cells
  grid_.rebuildIndex();
  EXPECT_EQ(grid_.size(), 7u);
  // Cells come column by column, the upper one first, and within a cell the order of adding
  // counts. An index added twice is listed twice.
  EXPECT_THAT(nearby(45.7f, 43.6f), ElementsAre(11, 14, 11, 13, 12, 10));
  EXPECT_THAT(nearby(40.0f, 40.0f), ElementsAre(11, 14, 11, 13, 12, 10));
  // At the left border the cells of column -1 are absent.
  EXPECT_THAT(nearby(0.0f, 45.0f), ElementsAre(11, 14, 11, 13));
  EXPECT_THAT(nearby(1.0f, 1.0f), ElementsAre(11, 14, 11));
  EXPECT_THAT(nearby(639.0f, 479.0f), IsEmpty());
}

TEST_F(BucketedFeaturesQuery, ForgetsEarlierFramesAndUnindexedAdds) {
  grid_.add(1, 10.0f, 10.0f);
  grid_.rebuildIndex();
  EXPECT_THAT(nearby(10.0f, 10.0f), ElementsAre(1));

  // Same geometry, another fraction: the cell lists are reused, the old one is stale.
  grid_.reset(640, 480, 0.099f);
  // At 0.099 the largest side is 47.52 pixels, which still gives 14 x 11 cells. The query is empty
  // even before a rebuild follows the reset.
  EXPECT_THAT(nearby(10.0f, 10.0f), IsEmpty());
  grid_.add(2, 300.0f, 300.0f);
  grid_.rebuildIndex();
  EXPECT_THAT(nearby(10.0f, 10.0f), IsEmpty());
  EXPECT_THAT(nearby(300.0f, 300.0f), ElementsAre(2));

  grid_.add(3, 10.0f, 10.0f);  // not searchable before the next rebuild
  EXPECT_THAT(nearby(10.0f, 10.0f), IsEmpty());
  grid_.rebuildIndex();
  EXPECT_THAT(nearby(10.0f, 10.0f), ElementsAre(3));
  EXPECT_EQ(grid_.size(), 2u);

  // A new geometry.
  grid_.reset(320, 240, 0.1f);
  grid_.add(4, 300.0f, 200.0f);
  grid_.rebuildIndex();
  EXPECT_THAT(nearby(300.0f, 200.0f), ElementsAre(4));
}

TEST_F(BucketedFeaturesQuery, FindsEveryPointWithinHalfACell) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> x(0.0f, 639.99f);
  std::uniform_real_distribution<float> y(0.0f, 479.99f);
  std::vector<std::pair<float, float>> points;
  for (size_t i = 0; i < 500; ++i) {
    points.emplace_back(x(rng), y(rng));
    grid_.add(i, points.back().first, points.back().second);
  }
  grid_.rebuildIndex();
  const float halfWidth = 640.0f / 14 / 2;
  const float halfHeight = 480.0f / 11 / 2;
  for (int query = 0; query < 200; ++query) {
    const float qx = x(rng);
    const float qy = y(rng);
    const std::vector<size_t> found = nearby(qx, qy);
    for (size_t i = 0; i < points.size(); ++i) {
      // The nearest corner is at most half a cell away and the four cells reach a full cell beyond
      // it, so half a cell is covered on every side. For x = 40 the corner is at 45.71 and the
      // cells span 0 to 91.43, which holds 17.14 to 62.86. Further points may be returned as well.
      if (std::abs(points[i].first - qx) < halfWidth &&
          std::abs(points[i].second - qy) < halfHeight) {
        EXPECT_THAT(found, testing::Contains(i)) << "query (" << qx << ", " << qy << ")";
      }
    }
  }
}

TEST_F(BucketedFeaturesQuery, RefusesPointsOutsideTheRectangle) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float x;
    float y;
  };
  // The lower edges belong to the rectangle, the upper ones do not.
  const Case outside[] = {
      {"right edge", 640.0f, 10.0f},
      {"bottom edge", 10.0f, 480.0f},
      {"left of it", -0.5f, 10.0f},
      {"above it", 10.0f, -30.0f},
      {"not a number", nan, 10.0f},
  };
  for (const Case& c : outside) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(grid_.add(1, c.x, c.y), std::out_of_range);
  }
  grid_.rebuildIndex();
  EXPECT_EQ(grid_.size(), 0u);
  // Queries may reach half a cell beyond the border before their corner leaves the grid.
  EXPECT_THAT(nearby(650.0f, 485.0f), IsEmpty());
  std::vector<size_t> out;
  // 700 / 45.71 = 15.3 rounds to corner column 15, past the last one, 14; below, -30 / 43.64 =
  // -0.69 rounds to row -1.
  EXPECT_THROW(grid_.findNearby(out, 700.0f, 10.0f), std::out_of_range);
  EXPECT_THROW(grid_.findNearby(out, 10.0f, -30.0f), std::out_of_range);
  EXPECT_THROW(grid_.findNearby(out, nan, 10.0f), std::out_of_range);
}

TEST(BucketedFeatures, RefusesAGridWithoutCells) {
  struct Case {
    int width;
    int height;
    float cellFraction;
  };
  const Case cases[] = {{640, 480, 0.0f}, {640, 480, -0.1f}, {0, 480, 0.1f}, {640, -1, 0.1f}};
  for (const Case& c : cases) {
    tracker::BucketedFeatures grid;
    EXPECT_THROW(grid.reset(c.width, c.height, c.cellFraction), std::runtime_error);
  }
  tracker::BucketedFeatures grid;
  // The loop above has shown that these values throw, so only the text is left to compare here.
  try {
    grid.reset(640, 480, 0.0f);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "BucketedFeatures: grid of 640 x 480 with cell fraction 0 has no cells; width, "
                 "height and the fraction must be positive");
  }
}
