#pragma once

// The map's implementation class, shared by map.cpp (tables and queries) and map_removal.cpp
// (pending key frame and removals) only. Nothing outside those units includes it.

#include "slam/map.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace slam {

// A (key frame, map point or landmark) pair.
struct IdPair {
  std::int32_t first;
  std::int32_t second;

  bool operator==(const IdPair& other) const {
    return first == other.first && second == other.second;
  }
};

struct IdPairHash {
  // A full mix of both ids. The cheaper k XOR (m << 16) gives every pair of one key frame the
  // same low bits, which the hash table uses to filter probes, and aliases map points 65536 apart:
  // lookups took three times as long on a map of 10^5 observations.
  std::size_t operator()(const IdPair& pair) const { return absl::HashOf(pair.first, pair.second); }
};

// Lookups that fail as the map's contract says: "map::at" in the ordered tables, "_Map_base::at"
// in the hashed ones.
template <typename Table, typename Key>
auto& orderedAt(Table& table, const Key& key) {
  const auto found = table.find(key);
  if (found == table.end()) throw std::out_of_range("map::at");
  return found->second;
}

template <typename Table, typename Key>
auto& hashedAt(Table& table, const Key& key) {
  const auto found = table.find(key);
  if (found == table.end()) throw std::out_of_range("_Map_base::at");
  return found->second;
}

// Nodes of an ordered table that a cleared map keeps for the records it makes next: a working map
// is cleared and refilled to much the same size over and over, and would otherwise free and
// allocate every node each time.
template <typename Table>
class SpareNodes {
 public:
  using Record = typename Table::mapped_type;

  // Moves every node of `table` here, each record reset to a default one (which lets go of what
  // it held).
  void take(Table& table) {
    while (!table.empty()) {
      nodes_.push_back(table.extract(table.begin()));
      nodes_.back().mapped() = Record();
    }
  }

  // The record under `key`, made when absent (in a kept node when there is one). Records mostly
  // come in ascending key order: such a one goes to the end without a search.
  Record& slot(Table& table, const typename Table::key_type& key) {
    auto hint = table.end();
    if (!table.empty() && !(table.rbegin()->first < key)) {
      hint = table.lower_bound(key);
      if (hint != table.end() && !(key < hint->first)) return hint->second;
    }
    if (nodes_.empty()) return table.emplace_hint(hint, key, Record())->second;
    typename Table::node_type node = std::move(nodes_.back());
    nodes_.pop_back();
    node.key() = key;
    return table.insert(hint, std::move(node))->second;
  }

 private:
  std::vector<typename Table::node_type> nodes_;
};

// The record an index points to under `key`, failing like orderedAt.
template <typename Index, typename Key>
auto& indexedAt(const Index& index, const Key& key) {
  const auto found = index.find(key);
  if (found == index.end()) throw std::out_of_range("map::at");
  return *found->second;
}

class MapImpl final : public Map {
 public:
  MapImpl() = default;
  // The indexes point into the tables.
  MapImpl(const MapImpl&) = delete;
  MapImpl& operator=(const MapImpl&) = delete;

  void clear() override;

  const KeyFrame* pendingKeyFrame() const override;
  KeyFrame* pendingKeyFrame() override;
  KeyFrame& beginKeyFrame(std::int32_t id) override;
  void discardPendingKeyFrame() override;
  KeyFrame& commitPendingKeyFrame() override;

  const KeyFrame& keyFrame(std::int32_t id, bool includePending) const override;
  KeyFrame& keyFrame(std::int32_t id, bool includePending) override;
  const KeyFrame* findKeyFrame(std::int32_t id, bool includePending) const override;
  KeyFrame* findKeyFrame(std::int32_t id, bool includePending) override;
  void removeKeyFrame(std::int32_t id, bool includePending) override;
  std::uint32_t removedBefore(std::int32_t id) const override;
  std::size_t keyFrameCount() const override { return keyFrames_.size(); }
  KeyFrame& addKeyFrame(std::int32_t id) override;
  void setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) override;
  Range<KeyFrameTable::const_iterator> keyFrames() const override;
  Range<KeyFrameTable::iterator> keyFrames() override;
  Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const override;
  Range<KeyFrameTable::reverse_iterator> keyFramesReversed() override;

  Camera& addCamera(std::int32_t id) override;
  bool hasCamera(std::int32_t id) const override { return cameras_.count(id) > 0; }
  const Camera& camera(std::int32_t id) const override { return orderedAt(cameras_, id); }
  Camera& camera(std::int32_t id) override { return orderedAt(cameras_, id); }
  std::vector<std::int32_t> cameraIds() const override;
  void clearCameras() override { cameras_.clear(); }

  bool hasMapPoint(std::int32_t id, bool includePending) const override;
  const MapPoint& mapPoint(std::int32_t id, bool includePending) const override;
  MapPoint& mapPoint(std::int32_t id, bool includePending) override;
  MapPoint& addPendingMapPoint(std::int32_t id) override;
  void removeMapPoint(std::int32_t id, bool includePending) override;
  Range<MapPointTable::const_iterator> mapPoints() const override;
  Range<MapPointTable::iterator> mapPoints() override;
  std::size_t mapPointCount() const override { return mapPoints_.size(); }
  std::size_t pendingMapPointCount() const override {
    return hasPending_ ? pendingMapPoints_.size() : 0;
  }
  void removeMapPoints(const IdSet& ids, bool includePending) override;
  MapPoint& addMapPoint(std::int32_t id) override;

  Range<ConstObservationIterator> keyFrameObservations(std::int32_t keyFrameId) const override;
  Range<ObservationIterator> keyFrameObservations(std::int32_t keyFrameId) override;
  std::size_t observerCount(std::int32_t mapPointId) const override;
  const IdList& sortedObservers(std::int32_t mapPointId) override;
  const IdSet& observers(std::int32_t mapPointId) const override;
  const IdList& observedMapPointIds(std::int32_t keyFrameId) const override;
  bool hasObservation(std::int32_t keyFrameId, std::int32_t mapPointId) const override;
  const Observation& observation(std::int32_t keyFrameId, std::int32_t mapPointId) const override;
  Observation& observation(std::int32_t keyFrameId, std::int32_t mapPointId) override;
  Observation& addObservation(std::int32_t keyFrameId, std::int32_t mapPointId) override;
  void removeObservation(std::int32_t keyFrameId, std::int32_t mapPointId) override;

  bool hasDescriptors(std::int32_t mapPointId) const override;
  Range<DescriptorIterator> descriptors(std::int32_t mapPointId) const override;
  void clearDescriptors(std::int32_t mapPointId) override;
  void addDescriptor32(std::int32_t mapPointId, const tracker::BinaryDescriptor32& record) override;
  void addDescriptor64(std::int32_t mapPointId, const tracker::BinaryDescriptor64& record) override;
  void copyDescriptors(std::int32_t mapPointId, Map& target) const override;

  bool hasLandmark(std::int32_t id) const override { return landmarks_.count(id) > 0; }
  const Landmark& landmark(std::int32_t id) const override { return orderedAt(landmarks_, id); }
  Landmark& landmark(std::int32_t id) override { return orderedAt(landmarks_, id); }
  Landmark& addLandmark(std::int32_t id) override;
  void removeLandmark(std::int32_t id) override;
  Range<LandmarkTable::const_iterator> landmarks() const override;
  Range<LandmarkTable::iterator> landmarks() override;
  std::size_t landmarkCount() const override { return landmarks_.size(); }

  Range<ConstLandmarkObservationIterator> keyFrameLandmarkObservations(
      std::int32_t keyFrameId) const override;
  Range<LandmarkObservationIterator> keyFrameLandmarkObservations(std::int32_t keyFrameId) override;
  std::size_t landmarkObserverCount(std::int32_t landmarkId) const override;
  const IdList& observedLandmarkIds(std::int32_t keyFrameId) const override;
  bool hasLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) const override;
  const LandmarkObservation& landmarkObservation(std::int32_t keyFrameId,
                                                 std::int32_t landmarkId) const override;
  LandmarkObservation& landmarkObservation(std::int32_t keyFrameId,
                                           std::int32_t landmarkId) override;
  LandmarkObservation& addLandmarkObservation(std::int32_t keyFrameId,
                                              std::int32_t landmarkId) override;
  void removeLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) override;

  VioConstraint& addVioConstraint(std::int32_t firstId, std::int32_t secondId) override;
  const VioConstraint& vioConstraint(std::int32_t firstId, std::int32_t secondId) const override;
  VioConstraint& vioConstraint(std::int32_t firstId, std::int32_t secondId) override;
  const VioConstraint* findVioConstraint(std::int32_t firstId,
                                         std::int32_t secondId) const override;
  VioConstraint* findVioConstraint(std::int32_t firstId, std::int32_t secondId) override;
  bool hasVioConstraint(std::int32_t firstId, std::int32_t secondId) const override;
  void removeVioConstraint(std::int32_t firstId, std::int32_t secondId) override;

  KeyFrameLink& addKeyFrameLink(std::int32_t a, std::int32_t b) override;
  bool hasKeyFrameLink(std::int32_t a, std::int32_t b) const override;
  KeyFrameLink& findOrCreateKeyFrameLink(std::int32_t a, std::int32_t b) override;
  Range<KeyFrameLinkTable::const_iterator> keyFrameLinks(std::int32_t a) const override;
  Range<KeyFrameLinkTable::iterator> keyFrameLinks(std::int32_t a) override;

  bool hasNaN() const override;
  std::size_t descriptorSize() const override { return descriptorSize_; }
  bool isGaugeFixed() const override { return false; }

 private:
  using ObserverSets = absl::node_hash_map<std::int32_t, IdSet>;
  using IdLists = absl::node_hash_map<std::int32_t, IdList>;
  template <typename Descriptor>
  using DescriptorLists = absl::node_hash_map<std::int32_t, std::vector<Descriptor>>;

  const std::vector<tracker::BinaryDescriptor32>& descriptorList32(
      std::int32_t mapPointId) const override;
  const std::vector<tracker::BinaryDescriptor64>& descriptorList64(
      std::int32_t mapPointId) const override;

  bool isPending(std::int32_t keyFrameId) const { return hasPending_ && pending_.id == keyFrameId; }
  // Empties (creating) the observer set and the descriptor lists of the current size.
  void resetMapPointSideTables(std::int32_t id);
  // Erases the descriptor lists of the current size.
  void eraseDescriptorLists(std::int32_t id);
  // Empties (creating) a key frame's observation and landmark lists.
  void resetKeyFrameLists(std::int32_t id);
  // The committed key frame; null when absent.
  KeyFrame* indexedKeyFrame(std::int32_t id) const;
  // The links stored under key frame `a`, created when there are none.
  KeyFrameLinkTable& linkTable(std::int32_t a);
  VioConstraint* indexedVioConstraint(std::int32_t firstId, std::int32_t secondId) const;

  // Removals (map_removal.cpp).
  // Sorts what a departing key frame observes into what it alone holds (the remove sets) and the
  // rest (the detach sets), counted before anything changes. Throws when a list or set is
  // missing.
  void classifyObserved(std::int32_t keyFrameId);
  // After classifyObserved: detaches the key frame, removes what it alone held, and erases its
  // links and lists. The key-frame record and its constraints are the caller's.
  void removeKeyFrameContents(std::int32_t keyFrameId);
  // Drops the pending map points, with the side tables of those no key frame observes.
  void dropPendingMapPoints();

  std::size_t descriptorSize_ = 0;
  bool hasPending_ = false;
  KeyFrame pending_;

  KeyFrameTable keyFrames_;
  SpareNodes<KeyFrameTable> spareKeyFrames_;
  // Lookups by id of the key frames, links and VIO constraints: the ordered tables keep their
  // iteration order, a search there walks a deep tree, and their records never move.
  absl::flat_hash_map<std::int32_t, KeyFrame*> keyFrameIndex_;
  absl::flat_hash_map<std::int32_t, KeyFrameLinkTable*> linkIndex_;
  absl::flat_hash_map<IdPair, VioConstraint*, IdPairHash> vioConstraintIndex_;
  // removedBefore by key-frame id, where it is not 0.
  absl::flat_hash_map<std::int32_t, std::uint32_t> removedBefore_;
  MapPointTable mapPoints_;
  MapPointTable pendingMapPoints_;
  LandmarkTable landmarks_;
  std::map<std::int32_t, Camera> cameras_;
  std::map<std::int32_t, KeyFrameLinkTable> links_;
  SpareNodes<std::map<std::int32_t, KeyFrameLinkTable>> spareLinkTables_;
  SpareNodes<KeyFrameLinkTable> spareLinks_;
  // The links of a key frame without any; stays empty.
  KeyFrameLinkTable noLinks_;
  std::map<std::pair<std::int32_t, std::int32_t>, VioConstraint> vioConstraints_;
  SpareNodes<std::map<std::pair<std::int32_t, std::int32_t>, VioConstraint>> spareVioConstraints_;

  ObserverSets observers_;
  IdLists observationLists_;
  absl::node_hash_map<IdPair, Observation, IdPairHash> observations_;
  DescriptorLists<tracker::BinaryDescriptor32> descriptors32_;
  DescriptorLists<tracker::BinaryDescriptor64> descriptors64_;

  ObserverSets landmarkObservers_;
  IdLists landmarkLists_;
  absl::node_hash_map<IdPair, LandmarkObservation, IdPairHash> landmarkObservations_;

  // Scratch storage; what a removal leaves in it means nothing. Nested calls never clear a set
  // their caller still reads: the single-point set serves removeMapPoint and removeObservation
  // only.
  IdSet removeMapPointIds_;
  IdSet detachMapPointIds_;
  IdSet affectedKeyFrames_;
  IdSet removeLandmarkIds_;
  IdSet detachLandmarkIds_;
  IdSet singleMapPoint_;
  IdList sortedObservers_;
};

}  // namespace slam
