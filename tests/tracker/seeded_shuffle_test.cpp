#include "tracker/seeded_shuffle.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The first seven outputs of std::mt19937 seeded with 0 are 2357136044, 2546248239, 3071714933,
// 3626093760, 2588848963, 3684848379 and 2340255427: swapping 7↔4, 6↔3, 5↔5, 4↔0, 3↔3, 2↔0 and
// 1↔1 gives this order. std::shuffle, whose draws belong to the standard library, gives another.
TEST(SeededShuffle, SwapsEachElementWithTheEngineOutputModuloItsPosition) {
  std::mt19937 engine(0);
  std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7};
  tracker::seededShuffle(items, engine);
  EXPECT_EQ(items, (std::vector<int>{2, 1, 7, 6, 0, 5, 3, 4}));
}

// Lists of fewer than two elements draw nothing, so they leave later shuffles unchanged.
TEST(SeededShuffle, DrawsNothingForShortLists) {
  for (std::vector<int> items : {std::vector<int>{}, std::vector<int>{5}}) {
    SCOPED_TRACE(items.size());
    std::mt19937 engine(0);
    tracker::seededShuffle(items, engine);
    EXPECT_EQ(engine(), 2357136044u);
  }
}

}  // namespace
