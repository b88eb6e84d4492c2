// The pending key frame's life cycle and every removal of the map. Removing something cascades
// through the observer sets, the lists, the per-pair records, the descriptor lists, the VIO
// constraints and the links, so that what stays is consistent. Each cascade first looks up and
// classifies everything it needs (the lookups that can fail) and only then changes the map.

#include "slam/map.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace slam {

using map_detail::hashedAt;
using map_detail::IdPair;
using map_detail::indexedAt;
using map_detail::orderedAt;

namespace {

// The site the engine reports a key frame with both an incoming and an outgoing VIO constraint
// from; such a key frame must have its constraints merged before it goes.
constexpr const char* kUnmergedConstraintCheckSource = "src/slam/map";
constexpr int kUnmergedConstraintCheckLine = 341;

void eraseEvery(IdList& list, std::int32_t id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// Takes the key frame out of the observers of `id`, every `id` out of the key frame's list, and
// the pair's record; true when `id` has no observer left. "_Map_base::at" when the observer set
// or the list is missing, before anything changes.
template <typename ObserverSets, typename Lists, typename Records>
bool detach(ObserverSets& observerSets,
            Lists& lists,
            Records& records,
            std::int32_t keyFrameId,
            std::int32_t id) {
  IdSet& observers = hashedAt(observerSets, id);
  IdList& list = hashedAt(lists, keyFrameId);
  observers.erase(keyFrameId);
  eraseEvery(list, id);
  records.erase(IdPair{keyFrameId, id});
  return observers.empty();
}

}  // namespace

KeyFrame& Map::commitPendingKeyFrame() {
  if (!hasPending_) return pending_;
  const std::int32_t id = pending_.id;
  const IdList& observed = hashedAt(observationLists_, id);
  KeyFrame& committed = spareKeyFrames_.slot(keyFrames_, id);
  committed = pending_;
  keyFrameIndex_[id] = &committed;
  for (const std::int32_t mapPointId : observed) {
    const auto found = pendingMapPoints_.find(mapPointId);
    if (found == pendingMapPoints_.end()) continue;
    // The record moves without a copy. New ids are the highest, so they go to the end without a
    // search; a committed point of the same id is overwritten.
    auto node = pendingMapPoints_.extract(found);
    if (mapPoints_.empty() || mapPoints_.rbegin()->first < mapPointId) {
      mapPoints_.insert(mapPoints_.end(), std::move(node));
    } else {
      auto moved = mapPoints_.insert(std::move(node));
      if (!moved.inserted) moved.position->second = moved.node.mapped();
    }
  }
  dropPendingMapPoints();
  hasPending_ = false;
  return committed;
}

void Map::discardPendingKeyFrame() {
  if (!hasPending_) return;
  const std::int32_t id = pending_.id;
  classifyObserved(id);
  if (pending_.previous != nullptr) removeVioConstraint(pending_.previous->id, id);
  removedBefore_.erase(id);
  removeKeyFrameContents(id);
  dropPendingMapPoints();
  hasPending_ = false;
}

void Map::removeKeyFrame(std::int32_t id, bool includePending) {
  if (includePending && isPending(id)) {
    discardPendingKeyFrame();
    return;
  }
  const auto found = keyFrames_.find(id);
  if (found == keyFrames_.end()) return;
  classifyObserved(id);
  KeyFrame& removed = found->second;

  KeyFrame* successor = nullptr;
  if (hasPending_ && pending_.previous == &removed) {
    successor = &pending_;
  } else if (const auto next = std::next(found); next != keyFrames_.end()) {
    if (next->second.previous == nullptr) {
      util::warn("detached KF\n");
    } else {
      successor = &next->second;
    }
  }
  const std::uint32_t passedOver = removedBefore(id);
  removedBefore_.erase(id);
  bool hadOutgoing = false;
  if (successor != nullptr) {
    successor->previous = removed.previous;
    if (removed.previous != nullptr) {
      removedBefore_[successor->id] += passedOver + 1;
    } else {
      removedBefore_.erase(successor->id);
    }
    hadOutgoing = hasVioConstraint(id, successor->id);
    removeVioConstraint(id, successor->id);
  }
  if (removed.previous != nullptr) {
    if (hasVioConstraint(removed.previous->id, id)) {
      if (hadOutgoing) {
        util::checkFailed(kUnmergedConstraintCheckSource, kUnmergedConstraintCheckLine);
      }
      removeVioConstraint(removed.previous->id, id);
    }
  }

  removeKeyFrameContents(id);
  keyFrames_.erase(found);
  keyFrameIndex_.erase(id);
}

std::uint32_t Map::removedBefore(std::int32_t id) const {
  const auto found = removedBefore_.find(id);
  return found == removedBefore_.end() ? 0 : found->second;
}

void Map::classifyObserved(std::int32_t keyFrameId) {
  removeMapPointIds_.clear();
  detachMapPointIds_.clear();
  for (const std::int32_t mapPointId : hashedAt(observationLists_, keyFrameId)) {
    IdSet& target =
        hashedAt(observers_, mapPointId).size() <= 1 ? removeMapPointIds_ : detachMapPointIds_;
    target.insert(mapPointId);
  }
  removeLandmarkIds_.clear();
  detachLandmarkIds_.clear();
  for (const std::int32_t landmarkId : hashedAt(landmarkLists_, keyFrameId)) {
    IdSet& target = hashedAt(landmarkObservers_, landmarkId).size() <= 1 ? removeLandmarkIds_
                                                                         : detachLandmarkIds_;
    target.insert(landmarkId);
  }
}

void Map::removeKeyFrameContents(std::int32_t keyFrameId) {
  // Detaching leaves each map point at least one other observer, so none goes. The key frame's
  // own list is erased below, so it is not filtered here.
  for (const std::int32_t mapPointId : detachMapPointIds_) {
    observers_.find(mapPointId)->second.erase(keyFrameId);
    observations_.erase(IdPair{keyFrameId, mapPointId});
  }
  removeMapPoints(removeMapPointIds_, true);

  for (const std::int32_t landmarkId : removeLandmarkIds_) removeLandmark(landmarkId);
  for (const std::int32_t landmarkId : detachLandmarkIds_) {
    IdSet& observers = landmarkObservers_.find(landmarkId)->second;
    observers.erase(keyFrameId);
    landmarkObservations_.erase(IdPair{keyFrameId, landmarkId});
    if (observers.empty()) removeLandmark(landmarkId);
  }

  links_.erase(keyFrameId);
  linkIndex_.erase(keyFrameId);
  for (auto entry = links_.begin(); entry != links_.end();) {
    entry->second.erase(keyFrameId);
    if (!entry->second.empty()) {
      ++entry;
      continue;
    }
    linkIndex_.erase(entry->first);
    entry = links_.erase(entry);
  }
  observationLists_.erase(keyFrameId);
  landmarkLists_.erase(keyFrameId);
}

void Map::dropPendingMapPoints() {
  // A dropped point that no key frame observes keeps nothing: nothing could reach its side
  // tables any more.
  for (const auto& entry : pendingMapPoints_) {
    const std::int32_t id = entry.first;
    if (mapPoints_.count(id) > 0) continue;
    const auto observers = observers_.find(id);
    if (observers != observers_.end() && !observers->second.empty()) continue;
    observers_.erase(id);
    eraseDescriptorLists(id);
  }
  pendingMapPoints_.clear();
}

void Map::removeMapPoint(std::int32_t id, bool includePending) {
  singleMapPoint_.clear();
  singleMapPoint_.insert(id);
  removeMapPoints(singleMapPoint_, includePending);
}

void Map::removeMapPoints(const IdSet& ids, bool includePending) {
  affectedKeyFrames_.clear();
  for (const std::int32_t mapPointId : ids) {
    for (const std::int32_t keyFrameId : hashedAt(observers_, mapPointId)) {
      if (includePending || !isPending(keyFrameId)) affectedKeyFrames_.insert(keyFrameId);
    }
  }
  for (const std::int32_t keyFrameId : affectedKeyFrames_) hashedAt(observationLists_, keyFrameId);

  for (const std::int32_t keyFrameId : affectedKeyFrames_) {
    IdList& list = observationLists_.find(keyFrameId)->second;
    for (const std::int32_t mapPointId : list) {
      if (ids.contains(mapPointId)) observations_.erase(IdPair{keyFrameId, mapPointId});
    }
    list.erase(std::remove_if(list.begin(),
                              list.end(),
                              [&ids](std::int32_t mapPointId) { return ids.contains(mapPointId); }),
               list.end());
  }
  for (const std::int32_t mapPointId : ids) {
    mapPoints_.erase(mapPointId);
    if (includePending) pendingMapPoints_.erase(mapPointId);
    observers_.erase(mapPointId);
    eraseDescriptorLists(mapPointId);
  }
}

void Map::removeObservation(std::int32_t keyFrameId, std::int32_t mapPointId) {
  if (detach(observers_, observationLists_, observations_, keyFrameId, mapPointId)) {
    removeMapPoint(mapPointId, true);
  }
}

void Map::removeLandmark(std::int32_t id) {
  const IdSet& observers = hashedAt(landmarkObservers_, id);
  for (const std::int32_t keyFrameId : observers) hashedAt(landmarkLists_, keyFrameId);
  for (const std::int32_t keyFrameId : observers) {
    eraseEvery(landmarkLists_.find(keyFrameId)->second, id);
    landmarkObservations_.erase(IdPair{keyFrameId, id});
  }
  landmarks_.erase(id);
  landmarkObservers_.erase(id);
}

void Map::removeLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId) {
  if (detach(landmarkObservers_, landmarkLists_, landmarkObservations_, keyFrameId, landmarkId)) {
    removeLandmark(landmarkId);
  }
}

void mergeVioConstraints(std::int32_t a, std::int32_t b, std::int32_t c, Map& map) {
  const VioConstraint first = map.vioConstraint(a, b);
  const VioConstraint second = map.vioConstraint(b, c);
  map.removeVioConstraint(a, b);
  map.removeVioConstraint(b, c);
  map.removeKeyFrame(b, false);
  makeVioConstraint(map.addVioConstraint(a, c),
                    second.relativePose * first.relativePose,
                    first.uncertainty + second.uncertainty);
}

}  // namespace slam
