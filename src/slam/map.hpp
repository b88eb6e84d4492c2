#pragma once

#include "slam/map_storage.hpp"
#include "slam/types.hpp"
#include "tracker/binary_descriptor.hpp"

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace slam {

class Map;

// A pair of iterators, for range-for.
template <typename Iterator>
class Range {
 public:
  Range(Iterator begin, Iterator end) : begin_(std::move(begin)), end_(std::move(end)) {}
  Iterator begin() const { return begin_; }
  Iterator end() const { return end_; }
  bool empty() const { return begin_ == end_; }

 private:
  Iterator begin_;
  Iterator end_;
};

using IdSet = absl::flat_hash_set<std::int32_t>;
using IdList = std::vector<std::int32_t>;
// Ordered by id: what the map hands out, it hands out in ascending id order.
using KeyFrameTable = std::map<std::int32_t, KeyFrame>;
using MapPointTable = std::map<std::int32_t, MapPoint>;
using LandmarkTable = std::map<std::int32_t, Landmark>;
// The links stored under one key frame, by the other key frame's id.
using KeyFrameLinkTable = std::map<std::int32_t, KeyFrameLink>;

// One descriptor record of a map point as the map hands it out, whichever of the two layouts
// (32 or 64 descriptor bytes) the map holds. Refers into the map: valid while the map point's
// descriptor list is not changed.
class MapPointDescriptor {
 public:
  explicit MapPointDescriptor(const tracker::BinaryDescriptor32& record) : record32_(&record) {}
  explicit MapPointDescriptor(const tracker::BinaryDescriptor64& record) : record64_(&record) {}

  // Descriptor bytes: 32 or 64 of them from data().
  std::size_t size() const { return record32_ != nullptr ? 32 : 64; }
  const std::uint8_t* data() const {
    return record32_ != nullptr ? record32_->data() : record64_->data();
  }
  // Unit vector from the observing camera's centre to the point, map frame.
  Eigen::Vector3f viewDirection() const {
    return Eigen::Vector3f(values()[0], values()[1], values()[2]);
  }
  float keyPointSize() const { return values()[3]; }
  // Logarithm of the scale-invariant distance; -1: none.
  float logScale() const { return values()[4]; }

  // The record itself; null when it has the other layout.
  const tracker::BinaryDescriptor32* record32() const { return record32_; }
  const tracker::BinaryDescriptor64* record64() const { return record64_; }

 private:
  const std::array<float, 5>& values() const {
    return record32_ != nullptr ? record32_->values : record64_->values;
  }

  const tracker::BinaryDescriptor32* record32_ = nullptr;
  const tracker::BinaryDescriptor64* record64_ = nullptr;
};

// Throws std::out_of_range "vector::_M_range_check: __n (which is N) >= this->size() (which is
// S)", the text of a checked list access that the map's iterators report.
[[noreturn]] void throwListRangeError(std::size_t position, std::size_t size);

namespace map_detail {
struct ObservationAccess {
  using Record = Observation;
  static const IdList& list(const Map& map, std::int32_t keyFrameId);
  static const Record& record(const Map& map, std::int32_t keyFrameId, std::int32_t id);
  static Record& record(Map& map, std::int32_t keyFrameId, std::int32_t id);
};
struct LandmarkObservationAccess {
  using Record = LandmarkObservation;
  static const IdList& list(const Map& map, std::int32_t keyFrameId);
  static const Record& record(const Map& map, std::int32_t keyFrameId, std::int32_t id);
  static Record& record(Map& map, std::int32_t keyFrameId, std::int32_t id);
};
}  // namespace map_detail

// Walks the per-pair records of one key frame in the order of its list. Holds the map, the key
// frame id and a position, and looks the list and the record up at each dereference, so a range
// stays usable while other key frames or map points are added. Dereferencing throws
// std::out_of_range when the list, the position or the record is gone.
template <typename Access, bool Mutable>
class KeyFrameRecordIterator {
 public:
  using MapType = std::conditional_t<Mutable, Map, const Map>;
  using Record = typename Access::Record;
  using value_type = Record;
  using reference = std::conditional_t<Mutable, Record&, const Record&>;
  using pointer = std::conditional_t<Mutable, Record*, const Record*>;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  KeyFrameRecordIterator(MapType& map, std::int32_t keyFrameId, std::size_t position)
      : map_(&map), keyFrameId_(keyFrameId), position_(position) {}

  const Record& get() const {
    return Access::record(static_cast<const Map&>(*map_), keyFrameId_, listedId());
  }
  // Only on iterators over a modifiable map.
  Record& getMutable() const { return Access::record(*map_, keyFrameId_, listedId()); }

  reference operator*() const { return Access::record(*map_, keyFrameId_, listedId()); }
  pointer operator->() const { return &**this; }

  KeyFrameRecordIterator& operator++() {
    ++position_;
    return *this;
  }
  KeyFrameRecordIterator operator++(int) {
    KeyFrameRecordIterator before = *this;
    ++position_;
    return before;
  }

  // Equal when key frame and position are equal.
  bool operator==(const KeyFrameRecordIterator& other) const {
    return keyFrameId_ == other.keyFrameId_ && position_ == other.position_;
  }
  bool operator!=(const KeyFrameRecordIterator& other) const { return !(*this == other); }

  std::int32_t keyFrameId() const { return keyFrameId_; }
  std::size_t position() const { return position_; }

 private:
  std::int32_t listedId() const {
    const IdList& list = Access::list(*map_, keyFrameId_);
    if (position_ >= list.size()) throwListRangeError(position_, list.size());
    return list[position_];
  }

  MapType* map_;
  std::int32_t keyFrameId_;
  std::size_t position_;
};

using ObservationIterator = KeyFrameRecordIterator<map_detail::ObservationAccess, true>;
using ConstObservationIterator = KeyFrameRecordIterator<map_detail::ObservationAccess, false>;
using LandmarkObservationIterator =
    KeyFrameRecordIterator<map_detail::LandmarkObservationAccess, true>;
using ConstLandmarkObservationIterator =
    KeyFrameRecordIterator<map_detail::LandmarkObservationAccess, false>;

// Walks a map point's descriptor records in insertion order. Each dereference reads the list of
// the map's descriptor size at that moment (64-byte records at size 64, 32-byte ones otherwise);
// std::out_of_range when the list or the position is gone.
class DescriptorIterator {
 public:
  using value_type = MapPointDescriptor;
  using reference = MapPointDescriptor;
  using pointer = void;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;

  DescriptorIterator(const Map& map, std::int32_t mapPointId, std::size_t position)
      : map_(&map), mapPointId_(mapPointId), position_(position) {}

  MapPointDescriptor get() const;
  MapPointDescriptor operator*() const { return get(); }

  DescriptorIterator& operator++() {
    ++position_;
    return *this;
  }
  bool operator==(const DescriptorIterator& other) const {
    return mapPointId_ == other.mapPointId_ && position_ == other.position_;
  }
  bool operator!=(const DescriptorIterator& other) const { return !(*this == other); }

  std::size_t position() const { return position_; }

 private:
  const Map* map_;
  std::int32_t mapPointId_;
  std::size_t position_;
};

// The store of the SLAM back end: committed key frames, at most one pending key frame (the key
// frame under construction) with its pending map points, committed map points, cameras, fiducial
// landmarks, one observation per (key frame, map point) pair and one landmark observation per
// (key frame, landmark) pair, the descriptors of each map point, VIO constraints between
// consecutive key frames and key-frame links.
//
// Beside the records the map keeps, per key frame, the list of map points and the list of
// landmarks it observes (in the order they were added), and per map point and landmark the set
// of key frames observing it. The pending key frame and its map points use these side tables
// under their ids exactly like committed ones, so committing only moves records. The map checks
// no cross references: it accepts ids it does not hold, and a list or set springs into existence
// when an operation names its id.
//
// Failed lookups throw std::out_of_range: "map::at" for key frames, map points, cameras,
// landmarks and VIO constraints; "_Map_base::at" for lists, sets and per-pair records. A failed
// lookup changes nothing; removals are not transactional (what was done before a failure stays).
//
// No lock and no atomic state: one thread at a time, queries included (sortedObservers and the
// removals use scratch storage of the map). References handed out stay valid until their record
// is removed; the records of the ordered tables and of the side tables do not move when others
// are added or removed. The committed key frame is a copy of the pending record: re-fetch it
// after a commit.
class Map {
 public:
  static std::unique_ptr<Map> create();

  Map() = default;
  // The indexes point into the tables.
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Empties every table, list, set and per-pair record, the pending map points included, and
  // ends any pending key frame. The descriptor size stays.
  void clear();

  // Null when no key frame is pending.
  const KeyFrame* pendingKeyFrame() const;
  KeyFrame* pendingKeyFrame();

  // Starts key frame `id` as the pending one (replacing any pending record) with empty
  // observation and landmark lists.
  KeyFrame& beginKeyFrame(std::int32_t id);
  // Removes the pending key frame with the map points and landmarks only it observes, its
  // observations of the others, its VIO constraint from its predecessor, its links and lists, and
  // every pending map point. Does nothing when none is pending.
  void discardPendingKeyFrame();
  // Copies the pending record into the committed table and moves the pending map points it
  // observes into the committed map-point table (the others are dropped). Returns the committed
  // record. With nothing pending nothing changes, and the result is the last pending record,
  // which is no key frame of the map.
  KeyFrame& commitPendingKeyFrame();

  // With `includePending` and a pending key frame of this id, the pending one; otherwise the
  // committed one ("map::at" when absent).
  const KeyFrame& keyFrame(std::int32_t id, bool includePending) const;
  KeyFrame& keyFrame(std::int32_t id, bool includePending);
  // As keyFrame, null instead of throwing.
  const KeyFrame* findKeyFrame(std::int32_t id, bool includePending) const;
  KeyFrame* findKeyFrame(std::int32_t id, bool includePending);
  // Removes committed key frame `id` (or, with `includePending` and `id` pending, discards it):
  // its successor takes over its predecessor, map points and landmarks seen by it alone go with
  // it, others lose its observation; its constraints, links and lists go. Removing a key frame
  // that has both an incoming and an outgoing VIO constraint is a bug (merge them first with
  // mergeVioConstraints). An unknown id does nothing.
  void removeKeyFrame(std::int32_t id, bool includePending);
  // How many removed key frames the link from key frame `id` (pending or committed) to its
  // predecessor passes over: each removal hands the removed key frame's predecessor, and its
  // count plus one, to the successor. 0 once the predecessor is set otherwise, and for an unknown
  // id. A walk along predecessors tells this way the map's own holes from breaks in the ids.
  std::uint32_t removedBefore(std::int32_t id) const;
  // Committed key frames; the pending one does not count.
  std::size_t keyFrameCount() const { return keyFrames_.size(); }
  // A fresh committed record `id` (created or reset to a default record) with empty observation
  // and landmark lists; its per-pair records, constraints and links stay.
  KeyFrame& addKeyFrame(std::int32_t id);
  // Links key frame `id` (the pending one when it has this id, else committed) to committed key
  // frame `previousId` as its predecessor; "map::at" when either is absent.
  void setPreviousKeyFrame(std::int32_t id, std::int32_t previousId);
  // Committed key frames by ascending id, and by descending id.
  Range<KeyFrameTable::const_iterator> keyFrames() const;
  Range<KeyFrameTable::iterator> keyFrames();
  Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const;
  Range<KeyFrameTable::reverse_iterator> keyFramesReversed();
  Range<KeyFrameTable::const_reverse_iterator> keyFrameRange() const { return keyFramesReversed(); }
  Range<KeyFrameTable::reverse_iterator> keyFrameRange() { return keyFramesReversed(); }

  // The camera `id`, created without model when absent; its `id` field is set, the rest kept.
  Camera& addCamera(std::int32_t id);
  bool hasCamera(std::int32_t id) const { return cameras_.count(id) > 0; }
  const Camera& camera(std::int32_t id) const { return map_detail::orderedAt(cameras_, id); }
  Camera& camera(std::int32_t id) { return map_detail::orderedAt(cameras_, id); }
  // Ascending.
  std::vector<std::int32_t> cameraIds() const;
  void clearCameras() { cameras_.clear(); }

  // Committed, or with `includePending` while a key frame is pending, pending.
  bool hasMapPoint(std::int32_t id, bool includePending) const;
  // The committed map point, else with `includePending` while a key frame is pending the pending
  // one; "map::at" when absent.
  const MapPoint& mapPoint(std::int32_t id, bool includePending) const;
  MapPoint& mapPoint(std::int32_t id, bool includePending);
  const MapPoint& findMapPoint(std::int32_t id, bool includePending) const {
    return mapPoint(id, includePending);
  }
  MapPoint& findMapPoint(std::int32_t id, bool includePending) {
    return mapPoint(id, includePending);
  }
  // Finds or creates pending map point `id` and sets its id; empties (creating) its observer set
  // and its descriptor lists of the current descriptor size (both at size 0).
  MapPoint& addPendingMapPoint(std::int32_t id);
  // As removeMapPoints with only `id`.
  void removeMapPoint(std::int32_t id, bool includePending);
  Range<MapPointTable::const_iterator> mapPoints() const;
  Range<MapPointTable::iterator> mapPoints();
  std::size_t mapPointCount() const { return mapPoints_.size(); }
  // The pending map points while a key frame is pending, else 0.
  std::size_t pendingMapPointCount() const { return hasPending_ ? pendingMapPoints_.size() : 0; }
  // Removes the map points from the observation lists of their observers (without
  // `includePending`, not from the pending key frame's) with their observation records, from the
  // committed table (with `includePending` also from the pending one), with their observer sets
  // and descriptor lists. "_Map_base::at" when one has no observer set. `ids` must not be a set
  // of the map itself (such as `observers`).
  void removeMapPoints(const IdSet& ids, bool includePending);
  // As addPendingMapPoint, in the committed table.
  MapPoint& addMapPoint(std::int32_t id);

  // The key frame's observations in the order of its observation list.
  Range<ConstObservationIterator> keyFrameObservations(std::int32_t keyFrameId) const;
  Range<ObservationIterator> keyFrameObservations(std::int32_t keyFrameId);
  std::size_t observerCount(std::int32_t mapPointId) const;
  // The observers in ascending id order, in scratch storage of the map: valid until the next
  // call. Walk this, not `observers`, wherever the order can reach a result.
  const IdList& sortedObservers(std::int32_t mapPointId);
  // Unordered: its iteration order differs between runs.
  const IdSet& observers(std::int32_t mapPointId) const;
  const IdList& observedMapPointIds(std::int32_t keyFrameId) const;
  bool hasObservation(std::int32_t keyFrameId, std::int32_t mapPointId) const;
  const Observation& observation(std::int32_t keyFrameId, std::int32_t mapPointId) const;
  Observation& observation(std::int32_t keyFrameId, std::int32_t mapPointId);
  // Finds or creates the pair's record, sets its map-point id and empties its key points (depth
  // and stereo flag of an existing record stay); adds the key frame to the observers and appends
  // the map point to the key frame's list, also when the pair existed (it is then listed twice).
  Observation& addObservation(std::int32_t keyFrameId, std::int32_t mapPointId);
  // Takes the key frame out of the observers, every occurrence of the map point out of the list,
  // and the record; removes the map point when no observer is left. "_Map_base::at" when the
  // observer set or the list is missing.
  void removeObservation(std::int32_t keyFrameId, std::int32_t mapPointId);

  // Descriptors use the list of the map's descriptor size: the 64-byte list at size 64, the
  // 32-byte list otherwise. "_Map_base::at" when that list does not exist.
  bool hasDescriptors(std::int32_t mapPointId) const;
  Range<DescriptorIterator> descriptors(std::int32_t mapPointId) const;
  // Empties (creating) the list of the current size, both lists at size 0.
  void clearDescriptors(std::int32_t mapPointId);
  // Sets the descriptor size to 32 (64) and appends a copy of the record.
  void addDescriptor32(std::int32_t mapPointId, const tracker::BinaryDescriptor32& record);
  void addDescriptor64(std::int32_t mapPointId, const tracker::BinaryDescriptor64& record);
  // Gives `target` this map's descriptor size, then replaces target's list of the map point (the
  // 32-byte one at size 32, else the 64-byte one) by a copy of this map's.
  void copyDescriptors(std::int32_t mapPointId, Map& target) const;

  bool hasLandmark(std::int32_t id) const { return landmarks_.count(id) > 0; }
  // "map::at" when absent.
  const Landmark& landmark(std::int32_t id) const { return map_detail::orderedAt(landmarks_, id); }
  Landmark& landmark(std::int32_t id) { return map_detail::orderedAt(landmarks_, id); }
  // Finds or creates the landmark, sets its id and empties (creating) its observer set: ask
  // hasLandmark first, an existing landmark would lose its observers.
  Landmark& addLandmark(std::int32_t id);
  // Removes the landmark from its observers' lists, with their records and its observer set.
  void removeLandmark(std::int32_t id);
  Range<LandmarkTable::const_iterator> landmarks() const;
  Range<LandmarkTable::iterator> landmarks();
  std::size_t landmarkCount() const { return landmarks_.size(); }

  Range<ConstLandmarkObservationIterator> keyFrameLandmarkObservations(
      std::int32_t keyFrameId) const;
  Range<LandmarkObservationIterator> keyFrameLandmarkObservations(std::int32_t keyFrameId);
  std::size_t landmarkObserverCount(std::int32_t landmarkId) const;
  const IdList& observedLandmarkIds(std::int32_t keyFrameId) const;
  bool hasLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) const;
  const LandmarkObservation& landmarkObservation(std::int32_t keyFrameId,
                                                 std::int32_t landmarkId) const;
  LandmarkObservation& landmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId);
  // Finds or creates the pair's record and sets its landmark id (nothing else is reset); adds the
  // key frame to the observers and appends the landmark to the key frame's list.
  LandmarkObservation& addLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId);
  // As removeObservation, for landmarks.
  void removeLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId);

  // The constraint of (first, second), created with `valid` 0 when absent.
  VioConstraint& addVioConstraint(std::int32_t firstId, std::int32_t secondId);
  const VioConstraint& vioConstraint(std::int32_t firstId, std::int32_t secondId) const;
  VioConstraint& vioConstraint(std::int32_t firstId, std::int32_t secondId);
  const VioConstraint* findVioConstraint(std::int32_t firstId, std::int32_t secondId) const;
  VioConstraint* findVioConstraint(std::int32_t firstId, std::int32_t secondId);
  bool hasVioConstraint(std::int32_t firstId, std::int32_t secondId) const;
  // Does nothing when absent.
  void removeVioConstraint(std::int32_t firstId, std::int32_t secondId);

  // Links are directional: (a, b) is stored and found under a only. addKeyFrameLink finds or
  // creates the link (weight 1) and sets both ids; findOrCreateKeyFrameLink leaves the ids of a
  // new link 0 for the caller (the map file reader) to fill.
  KeyFrameLink& addKeyFrameLink(std::int32_t a, std::int32_t b);
  bool hasKeyFrameLink(std::int32_t a, std::int32_t b) const;
  KeyFrameLink& findOrCreateKeyFrameLink(std::int32_t a, std::int32_t b);
  // Does nothing when absent.
  void removeKeyFrameLink(std::int32_t a, std::int32_t b);
  // The links stored under a, by ascending id of the other key frame; empty when none.
  Range<KeyFrameLinkTable::const_iterator> keyFrameLinks(std::int32_t a) const;
  Range<KeyFrameLinkTable::iterator> keyFrameLinks(std::int32_t a);

  // A NaN (not an infinity) in a committed or pending map point's position, a committed key
  // frame's pose or, while one is pending, the pending key frame's pose.
  bool hasNaN() const;
  // 0 until a descriptor is added, then 32 or 64 as the last one added; clear keeps it.
  std::size_t descriptorSize() const { return descriptorSize_; }
  // Always false: optimisers fix the gauge themselves.
  bool isGaugeFixed() const { return false; }

 private:
  using ObserverSets = absl::node_hash_map<std::int32_t, IdSet>;
  using IdLists = absl::node_hash_map<std::int32_t, IdList>;
  template <typename Descriptor>
  using DescriptorLists = absl::node_hash_map<std::int32_t, std::vector<Descriptor>>;
  using IdPair = map_detail::IdPair;
  using IdPairHash = map_detail::IdPairHash;
  template <typename Table>
  using SpareNodes = map_detail::SpareNodes<Table>;

  friend class DescriptorIterator;
  const std::vector<tracker::BinaryDescriptor32>& descriptorList32(std::int32_t mapPointId) const;
  const std::vector<tracker::BinaryDescriptor64>& descriptorList64(std::int32_t mapPointId) const;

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

// Drops key frame `b` between `a` and `c`: reads the constraints (a, b) and (b, c)
// (std::out_of_range when either is missing), removes both and key frame b, and stores (a, c) as
// their composition c-from-a = c-from-b x b-from-a with the summed uncertainty.
void mergeVioConstraints(std::int32_t a, std::int32_t b, std::int32_t c, Map& map);

}  // namespace slam
