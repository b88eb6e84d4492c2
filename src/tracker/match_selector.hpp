#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {

// One candidate match between a feature being matched and a feature found for it.
struct MatchCandidate {
  int32_t queryIndex;
  int32_t candidateIndex;
  // Carried unchanged into the results.
  int32_t tag;
  // Matching cost; smaller is better.
  float distance;
};

// Collects candidate matches and orders them by distance, or picks a one-to-one matching greedily
// from the smallest distance up. Per matching pass: clear, any number of add, one result
// operation. The results are the selector's own list: the next clear, add or result operation
// changes them, and a second result operation works on what the first one left. Storage is kept
// from pass to pass. No locking: one thread at a time.
class MatchSelector {
 public:
  virtual ~MatchSelector() = default;

  // Forgets the candidates.
  virtual void clear() = 0;

  virtual void add(const MatchCandidate& candidate) = 0;

  // Sorts the candidates by ascending distance (equal distances keep the order of their add
  // calls), then keeps a candidate only when no kept one before it has its query index or its
  // candidate index.
  virtual const std::vector<MatchCandidate>& selectOneToOne() = 0;

  // Sorts the candidates by ascending distance (equal distances keep the order of their add
  // calls), removing none.
  virtual const std::vector<MatchCandidate>& sortByDistance() = 0;

  static std::unique_ptr<MatchSelector> create();
};

}  // namespace tracker
