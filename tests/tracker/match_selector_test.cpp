/*
 * Checks tracker::MatchSelector against short hand-written candidate lists. Each table row holds
 * the candidates in the order they are added and the exact lists that one-to-one selection and
 * plain sorting must return, so order counts as much as content. Results are flattened to tuples
 * to make them comparable, and clear separates one list from the next on a shared selector.
 */
#include "tracker/match_selector.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

using Match = std::tuple<int, int, int, float>;  // query, candidate, tag, distance

std::vector<Match> tuples(const std::vector<tracker::MatchCandidate>& candidates) {
  std::vector<Match> result;
  for (const tracker::MatchCandidate& c : candidates) {
    result.emplace_back(c.queryIndex, c.candidateIndex, c.tag, c.distance);
  }
  return result;
}

}  // namespace

TEST(MatchSelector, OrdersByDistanceAndSelectsGreedilyOneToOne) {
  struct Case {
    const char* name;
    std::vector<Match> added;
    std::vector<Match> oneToOne;
    std::vector<Match> sorted;
  };
  // In the shared-candidate row, (1, 5) at 0.1 goes first and takes candidate 5, so (0, 5) at 0.2
  // is dropped. That rejection does not use up query 0, which still gets candidate 6 at 0.3.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"closer match takes the shared candidate",
       {{0, 5, -1, 0.2f}, {1, 5, -1, 0.1f}, {0, 6, -1, 0.3f}},
       {{1, 5, -1, 0.1f}, {0, 6, -1, 0.3f}},
       {{1, 5, -1, 0.1f}, {0, 5, -1, 0.2f}, {0, 6, -1, 0.3f}}},
      {"equal distances: the first added wins",
       {{3, 1, 7, 0.5f}, {3, 2, 8, 0.5f}},
       {{3, 1, 7, 0.5f}},
       {{3, 1, 7, 0.5f}, {3, 2, 8, 0.5f}}},
      {"the same pair twice",
       {{2, 4, -1, 0.4f}, {2, 4, -1, 0.4f}},
       {{2, 4, -1, 0.4f}},
       {{2, 4, -1, 0.4f}, {2, 4, -1, 0.4f}}},
      {"negative indices are keys like any other",
       {{-1, -1, -1, 0.3f}, {-1, 1, -1, 0.2f}, {1, -1, -1, 0.1f}, {2, 2, -1, 0.4f}},
       {{1, -1, -1, 0.1f}, {-1, 1, -1, 0.2f}, {2, 2, -1, 0.4f}},
       {{1, -1, -1, 0.1f}, {-1, 1, -1, 0.2f}, {-1, -1, -1, 0.3f}, {2, 2, -1, 0.4f}}},
      {"a query index equal to a candidate index does not clash",
       {{5, 6, -1, 0.1f}, {6, 5, -1, 0.2f}},
       {{5, 6, -1, 0.1f}, {6, 5, -1, 0.2f}},
       {{5, 6, -1, 0.1f}, {6, 5, -1, 0.2f}}},
  };
  const auto selector = tracker::MatchSelector::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool oneToOne : {true, false}) {
      // The list is refilled for each mode because selectOneToOne removes the rejected matches
      // from it, and sortByDistance would then miss them.
      selector->clear();
      for (const Match& m : c.added) {
        selector->add({std::get<0>(m), std::get<1>(m), std::get<2>(m), std::get<3>(m)});
      }
      if (oneToOne) {
        EXPECT_EQ(tuples(selector->selectOneToOne()), c.oneToOne);
      } else {
        EXPECT_EQ(tuples(selector->sortByDistance()), c.sorted);
      }
    }
  }
}

TEST(MatchSelector, LaterResultsWorkOnTheListTheFirstLeft) {
  const auto selector = tracker::MatchSelector::create();
  selector->add({0, 5, -1, 0.2f});
  selector->add({1, 5, -1, 0.1f});
  selector->add({0, 6, -1, 0.3f});
  selector->selectOneToOne();
  EXPECT_EQ(tuples(selector->sortByDistance()),
            (std::vector<Match>{{1, 5, -1, 0.1f}, {0, 6, -1, 0.3f}}));
  // A new pass starts from an empty list and fresh used-index sets.
  selector->clear();
  // Query 0 and candidate 5 were both taken before the clear, so this match is selected only if
  // neither still counts as used.
  selector->add({0, 5, -1, 0.9f});
  EXPECT_EQ(tuples(selector->selectOneToOne()), (std::vector<Match>{{0, 5, -1, 0.9f}}));
}
