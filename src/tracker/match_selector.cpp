/*
 * Sorts one candidate vector in place by distance and, for a one-to-one result, compacts it within
 * the same storage, using two sets to remember which indices are taken.
 */
#include "tracker/match_selector.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

namespace tracker {
namespace {

class MatchSelectorImpl final : public MatchSelector {
 public:
  void clear() override { candidates_.clear(); }

  void add(const MatchCandidate& candidate) override { candidates_.push_back(candidate); }

  const std::vector<MatchCandidate>& selectOneToOne() override {
    sort();
    // Erasing element by element keeps the sets' storage; clear() would release a large table.
    const auto always = [](int64_t) { return true; };
    absl::erase_if(usedCandidates_, always);
    absl::erase_if(usedQueries_, always);
    // The write position never passes the read position, so kept entries can be written into the
    // vector being iterated. For sorted (query, candidate) pairs (1,5), (1,6), (2,5), (2,6), the
    // first takes query 1 and candidate 5, the next two are skipped, and (2,6) moves to slot 1.
    size_t kept = 0;
    for (const MatchCandidate& candidate : candidates_) {
      if (usedCandidates_.contains(candidate.candidateIndex)) continue;
      if (usedQueries_.contains(candidate.queryIndex)) continue;
      usedCandidates_.insert(candidate.candidateIndex);
      usedQueries_.insert(candidate.queryIndex);
      candidates_[kept++] = candidate;
    }
    candidates_.resize(kept);
    return candidates_;
  }

  const std::vector<MatchCandidate>& sortByDistance() override {
    sort();
    return candidates_;
  }

 private:
  void sort() {
    // Distances must not be NaN, or the comparison stops being the strict weak ordering the sort
    // requires.
    std::stable_sort(
        candidates_.begin(),
        candidates_.end(),
        [](const MatchCandidate& a, const MatchCandidate& b) { return a.distance < b.distance; });
  }

  absl::flat_hash_set<int64_t> usedCandidates_;
  absl::flat_hash_set<int64_t> usedQueries_;
  std::vector<MatchCandidate> candidates_;
};

}  // namespace

std::unique_ptr<MatchSelector> MatchSelector::create() {
  return std::make_unique<MatchSelectorImpl>();
}

}  // namespace tracker
