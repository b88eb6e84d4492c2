/*
 * Answers neighbourhood queries by counting, for one key frame, how many of its map points each
 * other key frame also observes. Both callback walks start with that count, which leaves a list
 * sorted by id in a member, and the local-map walk then expands the listed key frames into their
 * map points. The consistency check runs the local-map walk itself, so it overwrites the same
 * scratch members. The two const queries use none of that state and read only the map and their
 * arguments.
 */
#include "slam/map_search.hpp"

#include "slam/map.hpp"
#include "tracker/point_cloud.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <utility>

namespace slam {

namespace {

class MapSearchImpl final : public MapSearch {
 public:
  void forEachCovisibleKeyFrame(const Map& map,
                                const KeyFrame& keyFrame,
                                const KeyFrameCallback& callback,
                                std::int32_t minSharedMapPoints) override {
    countSharedMapPoints(map, keyFrame);
    // The callback runs while sharedCounts_ is being iterated, so it must not start another walk
    // on this same object: that would refill the vector under the loop.
    for (const auto& [id, count] : sharedCounts_) {
      if (count >= minSharedMapPoints) callback(id);
    }
  }

  void forEachLocalMapPoint(const Map& map,
                            const KeyFrame& keyFrame,
                            const MapPointCallback& callback,
                            bool includeOwnMapPoints,
                            std::int32_t minSharedMapPoints) override {
    visitedMapPoints_.clear();
    // Seeding the visited set with the key frame's own points makes the insert below fail for
    // them, so one test handles both exclusion and duplicates.
    if (!includeOwnMapPoints) {
      const IdList& own = map.observedMapPointIds(keyFrame.id);
      visitedMapPoints_.insert(own.begin(), own.end());
    }
    countSharedMapPoints(map, keyFrame);
    // Only key frames sharing at least one point are listed, so a minimum of 0 or less acts like
    // 1.
    for (const auto& [id, count] : sharedCounts_) {
      // The pending key frame is no part of anyone's local map.
      if (count < minSharedMapPoints || map.findKeyFrame(id, false) == nullptr) continue;
      for (const std::int32_t mapPointId : map.observedMapPointIds(id)) {
        if (visitedMapPoints_.insert(mapPointId).second) callback(mapPointId);
      }
    }
  }

  void checkConsistency(const Map& map) override {
    // Trails the loop by one committed key frame, which relies on keyFrames() iterating by
    // ascending id; after the loop it is the newest one, or null if none is committed.
    const KeyFrame* before = nullptr;
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      QUILLMERE_CHECK(keyFrame.id == id);
      checkObservations(map, id);
      forEachLocalMapPoint(
          map,
          keyFrame,
          [&map](std::int32_t mapPointId) { QUILLMERE_CHECK(map.hasMapPoint(mapPointId, true)); },
          true,
          1);
      if (const KeyFrame* previous = keyFrame.previous) {
        QUILLMERE_CHECK(previous->id < id);
        QUILLMERE_CHECK(keyFrame.time >= previous->time);
        QUILLMERE_CHECK(map.findKeyFrame(previous->id, false) == previous);
        QUILLMERE_CHECK(before != nullptr);
        QUILLMERE_CHECK(before == previous);
      } else {
        QUILLMERE_CHECK(before == nullptr);
      }
      before = &keyFrame;
    }

    if (const KeyFrame* pending = map.pendingKeyFrame()) {
      checkObservations(map, pending->id);
      if (const KeyFrame* previous = pending->previous) {
        QUILLMERE_CHECK(map.findKeyFrame(previous->id, false) == previous);
        QUILLMERE_CHECK(previous == before);
      } else {
        QUILLMERE_CHECK(map.keyFrameCount() == 0);
      }
    }

    for (const auto& [id, mapPoint] : map.mapPoints()) {
      QUILLMERE_CHECK(mapPoint.id == id);
      for (const std::int32_t observerId : map.observers(id)) {
        QUILLMERE_CHECK(map.findKeyFrame(observerId, true) != nullptr);
        const IdList& observed = map.observedMapPointIds(observerId);
        // A count of exactly 1 rejects both a missing entry and a duplicate, which would inflate
        // the shared counts.
        QUILLMERE_CHECK(std::count(observed.begin(), observed.end(), id) == 1);
        // Compares addresses, so a lookup that yields an equal but separate record also fails.
        QUILLMERE_CHECK(&map.mapPoint(id, true) == &mapPoint);
      }
    }
  }

  std::vector<const KeyFrame*> keyFramesAfter(const Map& map,
                                              const KeyFrame& keyFrame,
                                              std::size_t maxCount) const override {
    std::vector<const KeyFrame*> after;
    // Needed because the size test below runs after a push: with 0 it would never match and every
    // later key frame would be returned.
    if (maxCount == 0) return after;
    for (const auto& [id, other] : map.keyFrames()) {
      if (id <= keyFrame.id) continue;
      after.push_back(&other);
      if (after.size() == maxCount) break;
    }
    return after;
  }

  const KeyFrame* nearestByPointCloudCenter(const Map& map,
                                            const std::vector<std::int32_t>& candidateIds,
                                            const KeyFrame& keyFrame,
                                            float maxDistance) const override {
    // A negative limit must be refused before squaring, since -2 would otherwise act like 2.
    if (maxDistance < 0.0f || candidateIds.empty() || !keyFrame.pointCloud) return nullptr;
    const Eigen::Vector3d reference = cloudCenterInMap(keyFrame);
    // Starting from the squared limit makes it exclusive: with a limit of 2, best is 4, so a
    // centre 1.5 away (2.25) is taken and one exactly 2 away is not.
    float best = maxDistance * maxDistance;
    const KeyFrame* nearest = nullptr;
    for (const std::int32_t id : candidateIds) {
      if (id == keyFrame.id) continue;
      const KeyFrame& candidate = map.keyFrame(id, true);
      if (!candidate.pointCloud) continue;
      const auto distance =
          static_cast<float>((cloudCenterInMap(candidate) - reference).squaredNorm());
      if (distance < best) {
        best = distance;
        nearest = &candidate;
      }
    }
    return nearest;
  }

 private:
  // Fills sharedCounts_, by ascending key-frame id.
  void countSharedMapPoints(const Map& map, const KeyFrame& keyFrame) {
    counts_.clear();
    for (const std::int32_t mapPointId : map.observedMapPointIds(keyFrame.id)) {
      for (const std::int32_t observerId : map.observers(mapPointId)) {
        // If the key frame lists points 7, 8 and 9, key frame 1 observes 7 and 9, and key frame 2
        // observes all three, the counts become 1: 2 and 2: 3.
        if (observerId != keyFrame.id) ++counts_[observerId];
      }
    }
    sharedCounts_.assign(counts_.begin(), counts_.end());
    // Hash map order is unspecified, so this sort is what makes callback order repeatable; ids are
    // unique, so the count never decides a comparison.
    std::sort(sharedCounts_.begin(), sharedCounts_.end());
  }

  // Every map point the key frame lists exists, with the observation record of the pair.
  static void checkObservations(const Map& map, std::int32_t keyFrameId) {
    for (const std::int32_t mapPointId : map.observedMapPointIds(keyFrameId)) {
      QUILLMERE_CHECK(map.hasMapPoint(mapPointId, true));
      QUILLMERE_CHECK(map.hasObservation(keyFrameId, mapPointId));
    }
  }

  // Rotates the cloud's centre by the key frame's pose, then translates it. The caller must have
  // checked that pointCloud is set.
  static Eigen::Vector3d cloudCenterInMap(const KeyFrame& keyFrame) {
    return keyFrame.pose.orientation * keyFrame.pointCloud->center.cast<double>() +
           keyFrame.pose.position;
  }

  // Counted in a hash map (the walk's hot loop), then handed out sorted by id.
  absl::flat_hash_map<std::int32_t, std::int32_t> counts_;
  // Pairs of key-frame id and shared count, id first so that the default pair ordering sorts by
  // id.
  std::vector<std::pair<std::int32_t, std::int32_t>> sharedCounts_;
  IdSet visitedMapPoints_;
};

}  // namespace

std::unique_ptr<MapSearch> MapSearch::create() {
  return std::make_unique<MapSearchImpl>();
}

}  // namespace slam
