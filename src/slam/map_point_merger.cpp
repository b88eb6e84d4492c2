#include "slam/map_point_merger.hpp"

#include "slam/map.hpp"

#include <absl/container/flat_hash_map.h>

#include <vector>

namespace slam {

namespace {

class MapPointMergerImpl final : public MapPointMerger {
 public:
  void merge(Map& map, const KeyFrame&, const IdPairs& pairs) override {
    mergedIds_.clear();
    for (const auto& [removed, kept] : pairs) moveObservations(map, removed, kept);
    removeMerged(map);
  }

  void merge(Map& map, const KeyFrame&, const std::vector<cv::DMatch>& matches) override {
    mergedIds_.clear();
    for (const cv::DMatch& match : matches) moveObservations(map, match.queryIdx, match.trainIdx);
    removeMerged(map);
  }

 private:
  void moveObservations(Map& map, std::int32_t removed, std::int32_t kept) {
    // A point matched with itself is already where it belongs; merging it would delete it.
    if (removed == kept) return;
    const std::int32_t keptId = map.mapPoint(kept, true).id;
    mergedIds_[removed] = keptId;
    // Adding observations of the kept point changes its observer set, not the removed one's.
    for (const std::int32_t keyFrameId : map.observers(removed)) {
      if (map.hasObservation(keyFrameId, keptId)) continue;
      Observation copy = map.observation(keyFrameId, removed);
      copy.mapPointId = keptId;
      map.addObservation(keyFrameId, keptId) = std::move(copy);
    }
  }

  void removeMerged(Map& map) {
    for (const auto& [removed, kept] : mergedIds_) map.removeMapPoint(removed, true);
  }

  // Removed map-point id to the id that took its place.
  absl::flat_hash_map<std::int32_t, std::int32_t> mergedIds_;
};

}  // namespace

std::unique_ptr<MapPointMerger> MapPointMerger::create(const odometry::SlamParameters&) {
  return std::make_unique<MapPointMergerImpl>();
}

}  // namespace slam
