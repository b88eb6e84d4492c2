// A seeded random sequence of pending key frames (begun, committed or discarded), additions and
// removals on a small map; after every step the side tables must agree with the records: no list,
// set or per-pair record names what is gone, and each names what the others name.

#include "slam/map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Ids stay below these, so that every pair can be probed.
constexpr std::int32_t kKeyFrameIds = 30;
// Ids are handed out from 1, so the probes that start at 0 also cover an id that never exists.
constexpr std::int32_t kMapPointIds = 80;
constexpr std::int32_t kLandmarkIds = 8;

// Only std::out_of_range counts as the answer for an absent id. Another exception type passes
// through and fails the test instead of being taken for absence.
bool throwsOutOfRange(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::out_of_range&) {
    return true;
  }
  return false;
}

bool contains(const slam::IdList& list, std::int32_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

class MapConsistency : public testing::Test {
 protected:
  bool keyFrameExists(std::int32_t id) const { return map_->findKeyFrame(id, true) != nullptr; }
  bool pending(std::int32_t id) const {
    return map_->pendingKeyFrame() != nullptr && map_->pendingKeyFrame()->id == id;
  }

  // A copy of the ids, so it stays usable while the map changes. Callers rely on ascending order:
  // back() serves as the newest key frame and removeKeyFrame() searches the list with upper_bound.
  std::vector<std::int32_t> committedKeyFrames() const {
    std::vector<std::int32_t> ids;
    for (const auto& entry : map_->keyFrames()) ids.push_back(entry.first);
    return ids;
  }
  std::vector<std::int32_t> mapPoints() const {
    std::vector<std::int32_t> ids;
    for (std::int32_t id = 1; id < kMapPointIds; ++id) {
      if (map_->hasMapPoint(id, true)) ids.push_back(id);
    }
    return ids;
  }

  // `values` must not be empty, since size() - 1 would wrap around. The element is returned by
  // value, so an id picked from one of the map's own lists survives the removal that changes that
  // list.
  template <typename T>
  T pick(const std::vector<T>& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random_)];
  }
  bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }

  // Takes the lowest free id, so ids of removed points soon come back and anything left over from
  // the old point would show up on the new one. An id also has to be unknown to observers() to
  // count as free. Returns -1 when ids 1 to 79 are all taken.
  std::int32_t newMapPointId() {
    for (std::int32_t id = 1; id < kMapPointIds; ++id) {
      if (!map_->hasMapPoint(id, true) && throwsOutOfRange([&] { map_->observers(id); })) {
        return id;
      }
    }
    return -1;
  }

  void beginKeyFrame() {
    const std::vector<std::int32_t> committed = committedKeyFrames();
    // An id is used up even if its key frame is later discarded. Once 29 have been handed out
    // nothing more begins until the test clears the map.
    if (nextKeyFrameId_ >= kKeyFrameIds) return;
    const std::int32_t id = nextKeyFrameId_++;
    map_->beginKeyFrame(id);
    // Now and then a new chain starts, as after a reset: its first key frame has no predecessor.
    if (!committed.empty() && chance(0.9)) {
      map_->setPreviousKeyFrame(id, committed.back());
      // The constraint runs from the older key frame to the newer one; removeKeyFrame() looks it
      // up in that order.
      map_->addVioConstraint(committed.back(), id).valid = 1;
      if (chance(0.3)) map_->addKeyFrameLink(id, pick(committed));
      if (chance(0.3)) map_->addKeyFrameLink(pick(committed), id);
    }
    const std::vector<std::int32_t> existing = mapPoints();
    for (int i = 0; i < 4 && !existing.empty(); ++i) {
      // The four picks are independent, so the same point can be observed twice by this key frame;
      // the pair must still be listed consistently.
      map_->addObservation(id, pick(existing)).depth = 1.0f;
    }
    for (int i = 0; i < 4; ++i) {
      const std::int32_t mapPointId = newMapPointId();
      if (mapPointId < 0) break;
      map_->addPendingMapPoint(mapPointId);
      map_->addDescriptor32(mapPointId, tracker::BinaryDescriptor32());
      // Some new points are never observed: the commit drops them.
      if (chance(0.8)) map_->addObservation(id, mapPointId);
    }
    const std::int32_t landmarkId =
        std::uniform_int_distribution<std::int32_t>(1, kLandmarkIds - 1)(random_);
    // With only seven landmark ids, key frames often share a landmark, which gives it several
    // observers.
    if (!map_->hasLandmark(landmarkId)) map_->addLandmark(landmarkId);
    map_->addLandmarkObservation(id, landmarkId);
  }

  // Removes a committed key frame, merging its constraints first when it has both.
  void removeKeyFrame() {
    const std::vector<std::int32_t> committed = committedKeyFrames();
    if (committed.empty()) return;
    const std::int32_t id = pick(committed);
    const slam::KeyFrame& keyFrame = map_->keyFrame(id, false);
    const slam::KeyFrame* successor = nullptr;
    const slam::KeyFrame* pendingKeyFrame = map_->pendingKeyFrame();
    // A pending key frame is not among the committed ids, so it has to be tried first as the
    // successor. The comparison is by address: `previous` points at the record itself.
    if (pendingKeyFrame != nullptr && pendingKeyFrame->previous == &keyFrame) {
      successor = pendingKeyFrame;
    } else {
      // Otherwise the next larger committed id is the candidate: with 2, 5 and 9 committed,
      // removing 5 gives 9. That one may have begun a new chain, hence the checks on `previous`
      // and on both constraints below.
      const auto next = std::upper_bound(committed.begin(), committed.end(), id);
      if (next != committed.end()) successor = &map_->keyFrame(*next, false);
    }
    if (successor != nullptr && successor->previous != nullptr && keyFrame.previous != nullptr &&
        map_->hasVioConstraint(id, successor->id) &&
        map_->hasVioConstraint(keyFrame.previous->id, id)) {
      slam::mergeVioConstraints(keyFrame.previous->id, id, successor->id, *map_);
    } else {
      map_->removeKeyFrame(id, false);
    }
  }

  // The enumerators index the weights in step(), so both must keep the same order. The weights add
  // up to 16: a key frame begins in 3 of 16 steps on average and a committed one is removed in 1
  // of 16.
  enum Operation {
    BEGIN,
    COMMIT,
    DISCARD,
    REMOVE_KEY_FRAME,
    REMOVE_MAP_POINT,
    REMOVE_MAP_POINTS,
    REMOVE_OBSERVATION,
    ADD_OBSERVATION,
    REMOVE_LANDMARK,
  };

  void step() {
    // Weighted so that the map grows to a few dozen key frames between clean starts.
    std::discrete_distribution<int> operations({3, 3, 1, 1, 1, 1, 2, 3, 1});
    const int operation = operations(random_);
    const std::vector<std::int32_t> committed = committedKeyFrames();
    const std::vector<std::int32_t> points = mapPoints();
    switch (operation) {
      case BEGIN:
        if (map_->pendingKeyFrame() == nullptr) beginKeyFrame();
        break;
      case COMMIT:
        // Committing and discarding are also tried with nothing pending, which must leave the
        // tables consistent too.
        map_->commitPendingKeyFrame();
        break;
      case DISCARD:
        map_->discardPendingKeyFrame();
        break;
      case REMOVE_KEY_FRAME:
        removeKeyFrame();
        break;
      case REMOVE_MAP_POINT:
        if (!points.empty()) map_->removeMapPoint(pick(points), true);
        break;
      case REMOVE_MAP_POINTS:
        // The two picks may coincide, so the list can name one point twice.
        if (points.size() >= 3) map_->removeMapPoints({pick(points), pick(points)}, true);
        break;
      case REMOVE_OBSERVATION:
        if (!committed.empty()) {
          const std::int32_t keyFrame = pick(committed);
          const slam::IdList& observed = map_->observedMapPointIds(keyFrame);
          if (!observed.empty()) map_->removeObservation(keyFrame, pick(observed));
        }
        break;
      case ADD_OBSERVATION:
        if (!committed.empty()) {
          // Committed key frames observe committed map points only.
          std::vector<std::int32_t> committedPoints;
          for (const auto& entry : map_->mapPoints()) committedPoints.push_back(entry.first);
          if (!committedPoints.empty())
            map_->addObservation(pick(committed), pick(committedPoints));
        }
        break;
      case REMOVE_LANDMARK:
        if (!committed.empty()) {
          const std::int32_t keyFrame = pick(committed);
          const slam::IdList& landmarks = map_->observedLandmarkIds(keyFrame);
          if (!landmarks.empty()) {
            // Either one key frame loses sight of the landmark, or the landmark goes for all its
            // observers at once.
            if (chance(0.5)) {
              map_->removeLandmarkObservation(keyFrame, pick(landmarks));
            } else {
              map_->removeLandmark(pick(landmarks));
            }
          }
        }
        break;
    }
  }

  // Probing that nothing is left of what is gone throws for every absent id, which is slow: it
  // runs on every tenth step only.
  void expectConsistent(bool probeAbsent) {
    const slam::KeyFrame* pendingKeyFrame = map_->pendingKeyFrame();
    for (std::int32_t k = 0; k < kKeyFrameIds; ++k) {
      const bool exists = keyFrameExists(k);
      if (exists || probeAbsent) {
        // Comparing for equality checks both directions: a query must throw for an absent id and
        // must not throw for an existing one.
        ASSERT_EQ(throwsOutOfRange([&] { map_->observedMapPointIds(k); }), !exists) << "kf " << k;
        ASSERT_EQ(throwsOutOfRange([&] { map_->observedLandmarkIds(k); }), !exists) << "kf " << k;
      }
      if (exists) {
        const slam::KeyFrame& keyFrame = map_->keyFrame(k, true);
        if (keyFrame.previous != nullptr) {
          // Compares addresses, not ids, so a pointer to a record that was removed or replaced is
          // caught. The lookup leaves out the pending key frame, which therefore can't be anyone's
          // predecessor.
          ASSERT_EQ(keyFrame.previous, map_->findKeyFrame(keyFrame.previous->id, false))
              << "kf " << k << " links to a record outside the table";
        }
      }
      for (std::int32_t other = 0; other < kKeyFrameIds; ++other) {
        if (map_->hasVioConstraint(k, other) || map_->hasKeyFrameLink(k, other)) {
          ASSERT_TRUE(exists && keyFrameExists(other))
              << "constraint or link " << k << ", " << other;
        }
      }
      for (std::int32_t m = 0; m < kMapPointIds; ++m) {
        const bool listed = exists && contains(map_->observedMapPointIds(k), m);
        // Catches a pair record that outlived its list entry as well as a list entry without its
        // record.
        ASSERT_EQ(map_->hasObservation(k, m), listed) << "pair " << k << ", " << m;
        if (!listed) continue;
        ASSERT_EQ(map_->observers(m).count(k), 1u) << "pair " << k << ", " << m;
        // A point that is still pending may be observed by the pending key frame only; for a
        // committed one the lookup ignores pending points.
        ASSERT_TRUE(map_->hasMapPoint(m, pending(k))) << "pair " << k << ", " << m;
      }
      for (std::int32_t l = 0; l < kLandmarkIds; ++l) {
        const bool listed = exists && contains(map_->observedLandmarkIds(k), l);
        ASSERT_EQ(map_->hasLandmarkObservation(k, l), listed) << "pair " << k << ", " << l;
        if (listed) {
          ASSERT_TRUE(map_->hasLandmark(l));
        }
      }
    }
    for (std::int32_t m = 0; m < kMapPointIds; ++m) {
      const bool exists = map_->hasMapPoint(m, true);
      if (exists || probeAbsent) {
        ASSERT_EQ(throwsOutOfRange([&] { map_->observers(m); }), !exists) << "point " << m;
        ASSERT_EQ(throwsOutOfRange([&] { map_->hasDescriptors(m); }), !exists) << "point " << m;
      }
      if (!exists) continue;
      if (!map_->hasMapPoint(m, false)) {
        ASSERT_NE(pendingKeyFrame, nullptr) << "point " << m;
      }
      // The reverse of the check above: each observer must list the point, so the two sides hold
      // exactly the same pairs.
      for (const std::int32_t k : map_->sortedObservers(m)) {
        ASSERT_TRUE(keyFrameExists(k) && contains(map_->observedMapPointIds(k), m))
            << "pair " << k << ", " << m;
      }
    }
    for (std::int32_t l = 0; l < kLandmarkIds; ++l) {
      const bool exists = map_->hasLandmark(l);
      if (exists || probeAbsent) {
        ASSERT_EQ(throwsOutOfRange([&] { map_->landmarkObserverCount(l); }), !exists);
      }
    }
  }

  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  // The fixed seed repeats the same sequence on each run with a given standard library, so a
  // failing step can be reproduced.
  std::mt19937 random_{20240601};
  std::int32_t nextKeyFrameId_ = 1;
};

TEST_F(MapConsistency, SideTablesAgreeAfterEveryStep) {
  testing::internal::CaptureStderr();  // detached key frames warn
  int steps = 0;
  // A failed ASSERT only returns from expectConsistent(), so the loop has to look for failures
  // itself. It then still reaches the end of the stderr capture.
  for (; steps < 3000 && !HasFailure(); ++steps) {
    // When the ids have run out, no key frame begins any more and removals drain the map; only
    // when no key frame is left does it start afresh from id 1.
    if (nextKeyFrameId_ >= kKeyFrameIds && map_->keyFrameCount() == 0) {
      map_->clear();
      nextKeyFrameId_ = 1;
    }
    SCOPED_TRACE(testing::Message() << "step " << steps);
    step();
    expectConsistent(steps % 10 == 0);
  }
  testing::internal::GetCapturedStderr();
  // Fails if the loop stopped early, and shows at which step.
  EXPECT_EQ(steps, 3000);
}

}  // namespace
