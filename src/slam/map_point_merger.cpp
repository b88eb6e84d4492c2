#include "slam/map_point_merger.hpp"

#include "slam/map.hpp"

#include <vector>

namespace slam {

namespace {

class MapPointMergerImpl final : public MapPointMerger {
 public:
  void merge(Map& map, const KeyFrame&, const IdPairs& pairs) override {
    removedIds_.clear();
    for (const auto& [removed, kept] : pairs) moveObservations(map, removed, kept);
    map.removeMapPoints(removedIds_, true);
  }

  void merge(Map& map, const KeyFrame&, const std::vector<cv::DMatch>& matches) override {
    removedIds_.clear();
    for (const cv::DMatch& match : matches) moveObservations(map, match.queryIdx, match.trainIdx);
    map.removeMapPoints(removedIds_, true);
  }

 private:
  void moveObservations(Map& map, std::int32_t removed, std::int32_t kept) {
    // A point matched with itself is already where it belongs; merging it would delete it.
    if (removed == kept) return;
    const std::int32_t keptId = map.mapPoint(kept, true).id;
    removedIds_.insert(removed);
    // Adding observations of the kept point changes its observer set, not the removed one's.
    for (const std::int32_t keyFrameId : map.observers(removed)) {
      if (map.hasObservation(keyFrameId, keptId)) continue;
      Observation copy = map.observation(keyFrameId, removed);
      copy.mapPointId = keptId;
      map.addObservation(keyFrameId, keptId) = std::move(copy);
    }
  }

  // Removed at once: each point's removal would walk the observation lists of its observers,
  // which a batch walks once.
  IdSet removedIds_;
};

}  // namespace

std::unique_ptr<MapPointMerger> MapPointMerger::create(const odometry::SlamMapParameters&) {
  return std::make_unique<MapPointMergerImpl>();
}

}  // namespace slam
