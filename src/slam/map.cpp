/*
 * Stores the SLAM map and keeps its tables consistent. Key frames, links and constraints lie in
 * tables of their own, and separate indexes hold pointers to them for lookup, so a record and its
 * index entry have to come and go together. An observation is kept three ways: the record under
 * its pair of ids, the id in the key frame's list, and the key frame in the point's observer set.
 * One pending key frame and its map points wait outside the committed tables, and lookups see them
 * on request through includePending.
 */
#include "slam/map.hpp"

#include "slam/camera_model.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace slam {

using map_detail::hashedAt;
using map_detail::indexedAt;
using map_detail::orderedAt;

// Throws with the wording of libstdc++'s vector::at. The fixed text has 67 characters and two
// 64-bit numbers add at most 40, so the message fits the buffer.
void throwListRangeError(std::size_t position, std::size_t size) {
  char message[128];
  std::snprintf(message,
                sizeof(message),
                "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)",
                position,
                size);
  throw std::out_of_range(message);
}

namespace map_detail {

// These adapters give map-point and landmark observations the same two operations, list and
// record, so that code written against them can serve either kind.
const IdList& ObservationAccess::list(const Map& map, std::int32_t keyFrameId) {
  return map.observedMapPointIds(keyFrameId);
}
const Observation& ObservationAccess::record(const Map& map,
                                             std::int32_t keyFrameId,
                                             std::int32_t id) {
  return map.observation(keyFrameId, id);
}
Observation& ObservationAccess::record(Map& map, std::int32_t keyFrameId, std::int32_t id) {
  return map.observation(keyFrameId, id);
}

const IdList& LandmarkObservationAccess::list(const Map& map, std::int32_t keyFrameId) {
  return map.observedLandmarkIds(keyFrameId);
}
const LandmarkObservation& LandmarkObservationAccess::record(const Map& map,
                                                             std::int32_t keyFrameId,
                                                             std::int32_t id) {
  return map.landmarkObservation(keyFrameId, id);
}
LandmarkObservation& LandmarkObservationAccess::record(Map& map,
                                                       std::int32_t keyFrameId,
                                                       std::int32_t id) {
  return map.landmarkObservation(keyFrameId, id);
}

}  // namespace map_detail

// Looks the list up anew by map point id on each call instead of holding a pointer into it, and
// checks the position each time: a list that shrank during a walk gives an exception, not a read
// past its end.
MapPointDescriptor DescriptorIterator::get() const {
  if (map_->descriptorSize() == 64) {
    const auto& list = map_->descriptorList64(mapPointId_);
    if (position_ >= list.size()) throwListRangeError(position_, list.size());
    return MapPointDescriptor(list[position_]);
  }
  const auto& list = map_->descriptorList32(mapPointId_);
  if (position_ >= list.size()) throwListRangeError(position_, list.size());
  return MapPointDescriptor(list[position_]);
}

std::unique_ptr<Map> Map::create() {
  return std::make_unique<Map>();
}

namespace {

// The site the engine reports an observation without key points from.
constexpr const char* kNoKeyPointCheckSource = "src/slam/types";
constexpr int kNoKeyPointCheckLine = 18;

// Empties a hash table but keeps its slots: a working map is cleared and refilled to much the same
// size over and over, and clear() would give a large table's storage back.
template <typename Table>
void emptyKeepingSlots(Table& table) {
  table.erase(table.begin(), table.end());
}

}  // namespace

// Empties the records together with the indexes, whose pointers would otherwise dangle.
// descriptorSize_ is left alone, so a refilled map goes on with the descriptor size it last used.
void Map::clear() {
  hasPending_ = false;
  // The record stays, but not a link into the tables emptied here.
  pending_.previous = nullptr;
  spareKeyFrames_.take(keyFrames_);
  emptyKeepingSlots(keyFrameIndex_);
  emptyKeepingSlots(removedBefore_);
  mapPoints_.clear();
  pendingMapPoints_.clear();
  landmarks_.clear();
  cameras_.clear();
  // The inner link tables are handed over first, while links_ can still be walked to reach them.
  for (auto& entry : links_) spareLinks_.take(entry.second);
  spareLinkTables_.take(links_);
  emptyKeepingSlots(linkIndex_);
  spareVioConstraints_.take(vioConstraints_);
  emptyKeepingSlots(vioConstraintIndex_);
  emptyKeepingSlots(observers_);
  emptyKeepingSlots(observationLists_);
  emptyKeepingSlots(observations_);
  emptyKeepingSlots(descriptors32_);
  emptyKeepingSlots(descriptors64_);
  emptyKeepingSlots(landmarkObservers_);
  emptyKeepingSlots(landmarkLists_);
  emptyKeepingSlots(landmarkObservations_);
}

const KeyFrame* Map::pendingKeyFrame() const {
  return hasPending_ ? &pending_ : nullptr;
}
KeyFrame* Map::pendingKeyFrame() {
  return hasPending_ ? &pending_ : nullptr;
}

// Overwrites the single pending record, so a reference from an earlier call now shows the new key
// frame. The key frame's lists get empty entries, ready for addObservation; pendingMapPoints_ is
// not touched.
KeyFrame& Map::beginKeyFrame(std::int32_t id) {
  hasPending_ = true;
  pending_ = KeyFrame();
  pending_.id = id;
  removedBefore_.erase(id);
  resetKeyFrameLists(id);
  return pending_;
}

// Const, yet returns a mutable pointer, because the index stores such pointers; this lets both
// findKeyFrame overloads share it, and the const one adds const again.
KeyFrame* Map::indexedKeyFrame(std::int32_t id) const {
  const auto found = keyFrameIndex_.find(id);
  return found == keyFrameIndex_.end() ? nullptr : found->second;
}

// If the id is both pending and committed, the pending record wins when includePending is set.
// mapPoint decides the other way round.
const KeyFrame& Map::keyFrame(std::int32_t id, bool includePending) const {
  if (includePending && isPending(id)) return pending_;
  return indexedAt(keyFrameIndex_, id);
}

KeyFrame& Map::keyFrame(std::int32_t id, bool includePending) {
  if (includePending && isPending(id)) return pending_;
  return indexedAt(keyFrameIndex_, id);
}

const KeyFrame* Map::findKeyFrame(std::int32_t id, bool includePending) const {
  if (includePending && isPending(id)) return &pending_;
  return indexedKeyFrame(id);
}

KeyFrame* Map::findKeyFrame(std::int32_t id, bool includePending) {
  if (includePending && isPending(id)) return &pending_;
  return indexedKeyFrame(id);
}

// The index keeps the address of the record, so the record must stay where it is for as long as it
// is indexed.
KeyFrame& Map::addKeyFrame(std::int32_t id) {
  KeyFrame& keyFrame = spareKeyFrames_.slot(keyFrames_, id);
  // Whatever the slot held before is wiped, so adding a known id again starts from a blank record.
  keyFrame = KeyFrame();
  keyFrame.id = id;
  keyFrameIndex_[id] = &keyFrame;
  removedBefore_.erase(id);
  resetKeyFrameLists(id);
  return keyFrame;
}

void Map::setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) {
  KeyFrame& keyFrame = this->keyFrame(id, true);
  // The predecessor has to be a committed key frame: beginKeyFrame reuses pending_, and a pointer
  // to it would then silently mean another key frame.
  keyFrame.previous = &this->keyFrame(previousId, false);
  removedBefore_.erase(id);
}

Range<KeyFrameTable::const_iterator> Map::keyFrames() const {
  return {keyFrames_.cbegin(), keyFrames_.cend()};
}
Range<KeyFrameTable::iterator> Map::keyFrames() {
  return {keyFrames_.begin(), keyFrames_.end()};
}
Range<KeyFrameTable::const_reverse_iterator> Map::keyFramesReversed() const {
  return {keyFrames_.crbegin(), keyFrames_.crend()};
}
Range<KeyFrameTable::reverse_iterator> Map::keyFramesReversed() {
  return {keyFrames_.rbegin(), keyFrames_.rend()};
}

// A known id gives back the existing camera with its other fields unchanged, unlike addKeyFrame,
// which starts afresh.
Camera& Map::addCamera(std::int32_t id) {
  Camera& camera = cameras_[id];
  camera.id = id;
  return camera;
}

std::vector<std::int32_t> Map::cameraIds() const {
  std::vector<std::int32_t> ids;
  ids.reserve(cameras_.size());
  for (const auto& entry : cameras_) ids.push_back(entry.first);
  return ids;
}

// Entries of pendingMapPoints_ count only while a key frame is pending; without one they are
// invisible, whatever includePending says.
bool Map::hasMapPoint(std::int32_t id, bool includePending) const {
  return mapPoints_.count(id) > 0 || (includePending && hasPending_ && pendingMapPoints_.count(id));
}

// Searches the committed points first, so a committed point hides a pending one with the same id.
// An id that may not be looked up among the pending points throws at once.
const MapPoint& Map::mapPoint(std::int32_t id, bool includePending) const {
  const auto found = mapPoints_.find(id);
  if (found != mapPoints_.end()) return found->second;
  if (!includePending || !hasPending_) throw std::out_of_range("map::at");
  return orderedAt(pendingMapPoints_, id);
}

MapPoint& Map::mapPoint(std::int32_t id, bool includePending) {
  const auto found = mapPoints_.find(id);
  if (found != mapPoints_.end()) return found->second;
  if (!includePending || !hasPending_) throw std::out_of_range("map::at");
  return orderedAt(pendingMapPoints_, id);
}

MapPoint& Map::addPendingMapPoint(std::int32_t id) {
  MapPoint& mapPoint = pendingMapPoints_[id];
  mapPoint.id = id;
  resetMapPointSideTables(id);
  return mapPoint;
}

// Observers and descriptors are keyed by id alone, without telling pending from committed points.
// Adding point 7 here therefore also empties what pending point 7 had gathered: with three
// descriptors before, it has none after, and they must be added again.
MapPoint& Map::addMapPoint(std::int32_t id) {
  MapPoint& mapPoint = mapPoints_[id];
  mapPoint.id = id;
  resetMapPointSideTables(id);
  return mapPoint;
}

// Gives the point empty entries for later lookups to find. With descriptorSize_ 32 or 64 just that
// size's table gets one; while neither is set both do, so the first descriptor may be of either
// size.
void Map::resetMapPointSideTables(std::int32_t id) {
  observers_[id].clear();
  if (descriptorSize_ != 64) descriptors32_[id].clear();
  if (descriptorSize_ != 32) descriptors64_[id].clear();
}

void Map::eraseDescriptorLists(std::int32_t id) {
  if (descriptorSize_ != 64) descriptors32_.erase(id);
  if (descriptorSize_ != 32) descriptors64_.erase(id);
}

// Empties the two lists but leaves the records in observations_ and the observer sets as they are.
void Map::resetKeyFrameLists(std::int32_t id) {
  observationLists_[id].clear();
  landmarkLists_[id].clear();
}

Range<MapPointTable::const_iterator> Map::mapPoints() const {
  return {mapPoints_.cbegin(), mapPoints_.cend()};
}
Range<MapPointTable::iterator> Map::mapPoints() {
  return {mapPoints_.begin(), mapPoints_.end()};
}

// The count is read once, so an observation appended to this key frame during a walk lies beyond
// the end of the range.
Range<ConstObservationIterator> Map::keyFrameObservations(std::int32_t keyFrameId) const {
  const std::size_t count = hashedAt(observationLists_, keyFrameId).size();
  return {ConstObservationIterator(*this, keyFrameId, 0),
          ConstObservationIterator(*this, keyFrameId, count)};
}

Range<ObservationIterator> Map::keyFrameObservations(std::int32_t keyFrameId) {
  const std::size_t count = hashedAt(observationLists_, keyFrameId).size();
  return {ObservationIterator(*this, keyFrameId, 0), ObservationIterator(*this, keyFrameId, count)};
}

std::size_t Map::observerCount(std::int32_t mapPointId) const {
  return hashedAt(observers_, mapPointId).size();
}

// Returns a buffer that the next call overwrites: after asking for point 4 and then point 9, both
// references read the observers of 9. Copy the list to keep it. Sorting makes the order
// independent of how the set stores its ids.
const IdList& Map::sortedObservers(std::int32_t mapPointId) {
  const IdSet& observers = hashedAt(observers_, mapPointId);
  sortedObservers_.assign(observers.begin(), observers.end());
  std::sort(sortedObservers_.begin(), sortedObservers_.end());
  return sortedObservers_;
}

const IdSet& Map::observers(std::int32_t mapPointId) const {
  return hashedAt(observers_, mapPointId);
}

const IdList& Map::observedMapPointIds(std::int32_t keyFrameId) const {
  return hashedAt(observationLists_, keyFrameId);
}

bool Map::hasObservation(std::int32_t keyFrameId, std::int32_t mapPointId) const {
  return observations_.contains(IdPair{keyFrameId, mapPointId});
}

const Observation& Map::observation(std::int32_t keyFrameId, std::int32_t mapPointId) const {
  return hashedAt(observations_, IdPair{keyFrameId, mapPointId});
}

Observation& Map::observation(std::int32_t keyFrameId, std::int32_t mapPointId) {
  return hashedAt(observations_, IdPair{keyFrameId, mapPointId});
}

// Call it once per pair. The record and the observer set take a repeat without growing, but the
// list is appended to each time, so a walk over the key frame would meet the point twice. Only the
// id and the key points are set here; the caller fills in the rest.
Observation& Map::addObservation(std::int32_t keyFrameId, std::int32_t mapPointId) {
  Observation& observation = observations_[IdPair{keyFrameId, mapPointId}];
  observation.mapPointId = mapPointId;
  observation.keyPoints.clear();
  observers_[mapPointId].insert(keyFrameId);
  observationLists_[keyFrameId].push_back(mapPointId);
  return observation;
}

// The point needs an entry, even an empty one, in the table of the current size; adding the point
// creates it.
bool Map::hasDescriptors(std::int32_t mapPointId) const {
  return descriptorSize_ == 64 ? !hashedAt(descriptors64_, mapPointId).empty()
                               : !hashedAt(descriptors32_, mapPointId).empty();
}

Range<DescriptorIterator> Map::descriptors(std::int32_t mapPointId) const {
  const std::size_t count = descriptorSize_ == 64 ? hashedAt(descriptors64_, mapPointId).size()
                                                  : hashedAt(descriptors32_, mapPointId).size();
  return {DescriptorIterator(*this, mapPointId, 0), DescriptorIterator(*this, mapPointId, count)};
}

const std::vector<tracker::BinaryDescriptor32>& Map::descriptorList32(
    std::int32_t mapPointId) const {
  return hashedAt(descriptors32_, mapPointId);
}

const std::vector<tracker::BinaryDescriptor64>& Map::descriptorList64(
    std::int32_t mapPointId) const {
  return hashedAt(descriptors64_, mapPointId);
}

void Map::clearDescriptors(std::int32_t mapPointId) {
  if (descriptorSize_ != 64) descriptors32_[mapPointId].clear();
  if (descriptorSize_ != 32) descriptors64_[mapPointId].clear();
}

// Sets the size for the whole map, not just for this point: from here on hasDescriptors and
// descriptors read the 32-byte table alone. All descriptors of one map must therefore have the
// same size.
void Map::addDescriptor32(std::int32_t mapPointId, const tracker::BinaryDescriptor32& record) {
  descriptorSize_ = 32;
  descriptors32_[mapPointId].push_back(record);
}

void Map::addDescriptor64(std::int32_t mapPointId, const tracker::BinaryDescriptor64& record) {
  descriptorSize_ = 64;
  descriptors64_[mapPointId].push_back(record);
}

// Replaces the target's list for this point rather than adding to it. The target also takes over
// the descriptor size, so that its lookups go to the table written here. If the target is this
// same map, nothing changes.
void Map::copyDescriptors(std::int32_t mapPointId, Map& target) const {
  Map* other = &target;
  other->descriptorSize_ = descriptorSize_;
  if (descriptorSize_ == 32) {
    const auto& list = hashedAt(descriptors32_, mapPointId);
    if (other != this) other->descriptors32_[mapPointId] = list;
  } else {
    const auto& list = hashedAt(descriptors64_, mapPointId);
    if (other != this) other->descriptors64_[mapPointId] = list;
  }
}

// A known landmark keeps its other fields but loses its observers; the empty set made here is what
// landmarkObserverCount reads.
Landmark& Map::addLandmark(std::int32_t id) {
  Landmark& landmark = landmarks_[id];
  landmark.id = id;
  landmarkObservers_[id].clear();
  return landmark;
}

Range<LandmarkTable::const_iterator> Map::landmarks() const {
  return {landmarks_.cbegin(), landmarks_.cend()};
}
Range<LandmarkTable::iterator> Map::landmarks() {
  return {landmarks_.begin(), landmarks_.end()};
}

Range<ConstLandmarkObservationIterator> Map::keyFrameLandmarkObservations(
    std::int32_t keyFrameId) const {
  const std::size_t count = hashedAt(landmarkLists_, keyFrameId).size();
  return {ConstLandmarkObservationIterator(*this, keyFrameId, 0),
          ConstLandmarkObservationIterator(*this, keyFrameId, count)};
}

Range<LandmarkObservationIterator> Map::keyFrameLandmarkObservations(std::int32_t keyFrameId) {
  const std::size_t count = hashedAt(landmarkLists_, keyFrameId).size();
  return {LandmarkObservationIterator(*this, keyFrameId, 0),
          LandmarkObservationIterator(*this, keyFrameId, count)};
}

std::size_t Map::landmarkObserverCount(std::int32_t landmarkId) const {
  return hashedAt(landmarkObservers_, landmarkId).size();
}

const IdList& Map::observedLandmarkIds(std::int32_t keyFrameId) const {
  return hashedAt(landmarkLists_, keyFrameId);
}

bool Map::hasLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) const {
  return landmarkObservations_.contains(IdPair{keyFrameId, landmarkId});
}

const LandmarkObservation& Map::landmarkObservation(std::int32_t keyFrameId,
                                                    std::int32_t landmarkId) const {
  return hashedAt(landmarkObservations_, IdPair{keyFrameId, landmarkId});
}

LandmarkObservation& Map::landmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) {
  return hashedAt(landmarkObservations_, IdPair{keyFrameId, landmarkId});
}

// Keeps the record, the observer set and the key frame's list in step as addObservation does, and
// likewise wants one call per pair.
LandmarkObservation& Map::addLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) {
  LandmarkObservation& observation = landmarkObservations_[IdPair{keyFrameId, landmarkId}];
  observation.landmarkId = landmarkId;
  landmarkObservers_[landmarkId].insert(keyFrameId);
  landmarkLists_[keyFrameId].push_back(landmarkId);
  return observation;
}

VioConstraint* Map::indexedVioConstraint(std::int32_t firstId, std::int32_t secondId) const {
  const auto found = vioConstraintIndex_.find(IdPair{firstId, secondId});
  return found == vioConstraintIndex_.end() ? nullptr : found->second;
}

// Looking up a new pair inserts a null pointer, which tells it from a known one. A known pair
// returns its constraint as it stands, with nothing reset. The ids are used in the order given,
// not sorted, so callers must name a pair the same way each time.
VioConstraint& Map::addVioConstraint(std::int32_t firstId, std::int32_t secondId) {
  VioConstraint*& indexed = vioConstraintIndex_[IdPair{firstId, secondId}];
  if (indexed == nullptr) {
    indexed = &spareVioConstraints_.slot(vioConstraints_, std::make_pair(firstId, secondId));
  }
  return *indexed;
}

const VioConstraint& Map::vioConstraint(std::int32_t firstId, std::int32_t secondId) const {
  return indexedAt(vioConstraintIndex_, IdPair{firstId, secondId});
}

VioConstraint& Map::vioConstraint(std::int32_t firstId, std::int32_t secondId) {
  return indexedAt(vioConstraintIndex_, IdPair{firstId, secondId});
}

const VioConstraint* Map::findVioConstraint(std::int32_t firstId, std::int32_t secondId) const {
  return indexedVioConstraint(firstId, secondId);
}

VioConstraint* Map::findVioConstraint(std::int32_t firstId, std::int32_t secondId) {
  return indexedVioConstraint(firstId, secondId);
}

bool Map::hasVioConstraint(std::int32_t firstId, std::int32_t secondId) const {
  return indexedVioConstraint(firstId, secondId) != nullptr;
}

// Both the record and its index entry have to go, or findVioConstraint would return a pointer to
// an erased record. Pointers obtained earlier end here too.
void Map::removeVioConstraint(std::int32_t firstId, std::int32_t secondId) {
  vioConstraints_.erase({firstId, secondId});
  vioConstraintIndex_.erase(IdPair{firstId, secondId});
}

// Creates the table of a on first use and replaces the fresh null pointer at once. Other methods
// rely on this: they follow an index entry without testing it for null.
KeyFrameLinkTable& Map::linkTable(std::int32_t a) {
  KeyFrameLinkTable*& indexed = linkIndex_[a];
  if (indexed == nullptr) indexed = &spareLinkTables_.slot(links_, a);
  return *indexed;
}

// The link is filed under a alone, so looking from b does not find it; a link wanted in both
// directions takes two calls.
KeyFrameLink& Map::addKeyFrameLink(std::int32_t a, std::int32_t b) {
  KeyFrameLink& link = spareLinks_.slot(linkTable(a), b);
  link.keyFrameA = a;
  link.keyFrameB = b;
  return link;
}

bool Map::hasKeyFrameLink(std::int32_t a, std::int32_t b) const {
  const auto found = linkIndex_.find(a);
  return found != linkIndex_.end() && found->second->count(b) > 0;
}

// Leaves keyFrameA and keyFrameB as they are, where addKeyFrameLink sets them.
KeyFrameLink& Map::findOrCreateKeyFrameLink(std::int32_t a, std::int32_t b) {
  return spareLinks_.slot(linkTable(a), b);
}

// Also drops the table of a with its last link. If 5 links to 2 and 3, removing 2 keeps the table,
// and removing 3 erases both the index entry and the table. An unknown link changes nothing.
void Map::removeKeyFrameLink(std::int32_t a, std::int32_t b) {
  const auto found = linkIndex_.find(a);
  if (found == linkIndex_.end()) return;
  found->second->erase(b);
  if (!found->second->empty()) return;
  linkIndex_.erase(found);
  links_.erase(a);
}

Range<KeyFrameLinkTable::const_iterator> Map::keyFrameLinks(std::int32_t a) const {
  const auto found = linkIndex_.find(a);
  const KeyFrameLinkTable& links = found == linkIndex_.end() ? noLinks_ : *found->second;
  return {links.cbegin(), links.cend()};
}

// Without links the range comes from the shared noLinks_, which must stay empty. A query thus adds
// no table for a, as linkTable would.
Range<KeyFrameLinkTable::iterator> Map::keyFrameLinks(std::int32_t a) {
  const auto found = linkIndex_.find(a);
  KeyFrameLinkTable& links = found == linkIndex_.end() ? noLinks_ : *found->second;
  return {links.begin(), links.end()};
}

// Covers map point positions, pending ones included, and key frame poses; landmarks, cameras and
// links are not looked at. Infinite values do not count as NaN.
bool Map::hasNaN() const {
  const auto poseHasNaN = [](const util::RigidPose& pose) {
    return pose.position.hasNaN() || pose.orientation.coeffs().hasNaN();
  };
  for (const MapPointTable* table : {&mapPoints_, &pendingMapPoints_}) {
    for (const auto& entry : *table) {
      if (entry.second.position.hasNaN()) return true;
    }
  }
  for (const auto& entry : keyFrames_) {
    if (poseHasNaN(entry.second.pose)) return true;
  }
  return hasPending_ && poseHasNaN(pending_.pose);
}

// Here rather than with the records: it reads the map's cameras, and the records know no map.
bool Observation::updateMapPoint(const util::RigidPose& keyFramePose,
                                 const Map& map,
                                 Eigen::Vector3d& position) const {
  // This comes before the key point check, so an observation with negative depth may lack key
  // points. Zero depth passes and yields the camera's own centre. Each false return leaves
  // position unchanged.
  if (depth < 0.0f) return false;
  if (keyPoints.empty()) util::checkFailed(kNoKeyPointCheckSource, kNoKeyPointCheckLine);
  const KeyPoint& keyPoint = keyPoints.front();
  const Camera& camera = map.camera(keyPoint.cameraId);
  QUILLMERE_CHECK(camera.model != nullptr);
  Eigen::Vector3d bearing;
  if (!pixelToBearing(*camera.model, Eigen::Vector2f(keyPoint.x, keyPoint.y), bearing)) {
    return false;
  }
  // camera.pose leads from the key frame into the camera, so its inverse is needed. With bearing
  // (0, 0, 1), depth 2, no rotations and the camera at (0.1, 0, 0) in the key frame, the point is
  // (0.1, 0, 2) there; a key frame at (1, 0, 0) puts it at (1.1, 0, 2) in the map.
  const util::RigidPose keyFrameFromCamera = camera.pose.inverse();
  const Eigen::Vector3d inKeyFrame =
      keyFrameFromCamera.orientation * (bearing * depth) + keyFrameFromCamera.position;
  position = keyFramePose.orientation * inKeyFrame + keyFramePose.position;
  return true;
}

}  // namespace slam
