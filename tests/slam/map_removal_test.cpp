/*
 * Checks how slam::Map changes when a pending key frame is committed or discarded, and when key
 * frames, map points, landmarks or observations are removed. The tests build small maps with the
 * helpers, change them, then query both directions of a relation: what a key frame observes and
 * who observes an object. In lookups and in removeKeyFrame, the trailing flag says whether pending
 * entries count too. An object lives as long as something observes it, so many expectations follow
 * from which key frames hold it. After a removal, has-queries mostly answer false, while observer
 * queries on a dropped id throw std::out_of_range.
 */
#include "slam/map.hpp"
#include "tracker/point_cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

tracker::BinaryDescriptor32 descriptor32() {
  return tracker::BinaryDescriptor32();
}

// Key frames 1 .. count chained by `previous`, without constraints.
std::unique_ptr<slam::Map> chain(int count) {
  auto map = slam::Map::create();
  for (int id = 1; id <= count; ++id) {
    map->addKeyFrame(id);
    // The first key frame stays without predecessor, so chain(3) gives 3 -> 2 -> 1.
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
  }
  return map;
}

// A committed map point with descriptors, observed by `keyFrames`.
void addObservedPoint(slam::Map& map, std::int32_t id, const std::vector<std::int32_t>& keyFrames) {
  map.addMapPoint(id);
  map.addDescriptor32(id, descriptor32());
  // Repeated ids are passed on as they are, so {1, 2, 1} records two observations by key frame 1.
  for (const std::int32_t keyFrame : keyFrames) map.addObservation(keyFrame, id);
}

void addObservedLandmark(slam::Map& map,
                         std::int32_t id,
                         const std::vector<std::int32_t>& keyFrames) {
  map.addLandmark(id);
  for (const std::int32_t keyFrame : keyFrames) map.addLandmarkObservation(keyFrame, id);
}

TEST(MapPending, CommitMovesTheObservedPendingPoints) {
  const auto map = chain(1);
  slam::KeyFrame& pending = map->beginKeyFrame(2);
  pending.time = 3.5;
  pending.pointCloud = std::make_shared<tracker::PointCloud>();
  map->setPreviousKeyFrame(2, 1);
  map->addPendingMapPoint(10).position = Eigen::Vector3d(1.0, 0.0, 0.0);
  // Nothing observes point 11, so the commit drops it, while point 10, observed by key frame 2, is
  // moved over.
  map->addPendingMapPoint(11);
  map->addObservation(2, 10).depth = 2.0f;
  map->addLandmarkObservation(2, 30);

  slam::KeyFrame& committed = map->commitPendingKeyFrame();
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(map->keyFrameCount(), 2u);
  // Compares addresses: the returned reference must be the stored key frame, not a copy of it.
  EXPECT_EQ(&committed, &map->keyFrame(2, false));
  EXPECT_EQ(committed.time, 3.5);
  EXPECT_EQ(committed.pointCloud, pending.pointCloud);
  EXPECT_EQ(committed.previous, &map->keyFrame(1, false));
  EXPECT_TRUE(map->hasMapPoint(10, false));
  EXPECT_EQ(map->mapPoint(10, false).position, Eigen::Vector3d(1.0, 0.0, 0.0));
  // Passing true searches the pending points as well, which shows that 11 is gone and not merely
  // uncommitted.
  EXPECT_FALSE(map->hasMapPoint(11, true));
  EXPECT_THROW(map->observers(11), std::out_of_range) << "nothing can reach a dropped point";
  EXPECT_THAT(map->sortedObservers(10), ElementsAre(2));
  EXPECT_EQ(map->observation(2, 10).depth, 2.0f);
  EXPECT_THAT(map->observedLandmarkIds(2), ElementsAre(30));

  // Nothing pending: nothing changes.
  map->commitPendingKeyFrame();
  map->discardPendingKeyFrame();
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(map->keyFrameCount(), 2u);
  EXPECT_TRUE(map->hasMapPoint(10, false));
}

TEST(MapPending, CommitOverwritesACommittedPointOfTheSameId) {
  const auto map = chain(1);
  map->addMapPoint(10).position = Eigen::Vector3d(1.0, 1.0, 1.0);
  map->beginKeyFrame(2);
  map->addPendingMapPoint(10).position = Eigen::Vector3d(2.0, 2.0, 2.0);
  map->addObservation(2, 10);
  // The repeated observation names point 10 twice for the same commit; the result must still be
  // one point at the pending position.
  map->addObservation(2, 10);
  map->commitPendingKeyFrame();
  EXPECT_EQ(map->mapPointCount(), 1u);
  EXPECT_EQ(map->mapPoint(10, false).position, Eigen::Vector3d(2.0, 2.0, 2.0));
}

TEST(MapPending, DiscardRemovesWhatOnlyThePendingKeyFrameHeld) {
  const auto map = chain(1);
  // Point 5 and landmark 40 are also held by key frame 1 and must outlive the discard; point 12
  // and landmark 41 are held by the pending key frame alone and must go with it.
  addObservedPoint(*map, 5, {1});
  addObservedLandmark(*map, 40, {1});
  map->beginKeyFrame(2);
  map->setPreviousKeyFrame(2, 1);
  map->addVioConstraint(1, 2).valid = 1;
  map->addObservation(2, 5);
  map->addPendingMapPoint(12);
  map->addDescriptor32(12, descriptor32());
  map->addObservation(2, 12);
  map->addLandmarkObservation(2, 40);
  addObservedLandmark(*map, 41, {2});
  map->addKeyFrameLink(2, 1);
  // Linked in both directions, so the checks below can show that the committed key frame 1 keeps
  // no link to the discarded one.
  map->addKeyFrameLink(1, 2);

  map->discardPendingKeyFrame();
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_TRUE(map->hasMapPoint(5, false));
  EXPECT_THAT(map->sortedObservers(5), ElementsAre(1));
  EXPECT_FALSE(map->hasObservation(2, 5));
  EXPECT_FALSE(map->hasMapPoint(12, true));
  EXPECT_THROW(map->hasDescriptors(12), std::out_of_range);
  EXPECT_THROW(map->observers(12), std::out_of_range);
  EXPECT_FALSE(map->hasObservation(2, 12));
  EXPECT_FALSE(map->hasVioConstraint(1, 2));
  EXPECT_EQ(map->landmarkObserverCount(40), 1u);
  EXPECT_FALSE(map->hasLandmark(41));
  EXPECT_TRUE(map->keyFrameLinks(1).empty());
  EXPECT_TRUE(map->keyFrameLinks(2).empty());
  // The observation lists of key frame 2 are gone, not just emptied, so asking for them throws,
  // whereas keyFrameLinks returns an empty result for the same id.
  EXPECT_THROW(map->observedMapPointIds(2), std::out_of_range);
  EXPECT_THROW(map->observedLandmarkIds(2), std::out_of_range);
  EXPECT_EQ(map->keyFrameCount(), 1u);
}

TEST(MapRemoval, SuccessorTakesOverThePredecessor) {
  const auto map = chain(3);
  // A constraint on one side of the removed key frame is simply dropped. This case has it towards
  // the predecessor, the next one towards the successor.
  map->addVioConstraint(1, 2);
  map->removeKeyFrame(2, false);
  EXPECT_EQ(map->findKeyFrame(2, true), nullptr);
  EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
  EXPECT_FALSE(map->hasVioConstraint(1, 2));

  const auto outgoing = chain(3);
  outgoing->addVioConstraint(2, 3);
  outgoing->removeKeyFrame(2, false);
  EXPECT_FALSE(outgoing->hasVioConstraint(2, 3));
  EXPECT_EQ(outgoing->keyFrame(3, false).previous, &outgoing->keyFrame(1, false));

  const auto pendingSuccessor = chain(2);
  slam::KeyFrame& pending = pendingSuccessor->beginKeyFrame(3);
  pendingSuccessor->setPreviousKeyFrame(3, 2);
  pendingSuccessor->addVioConstraint(2, 3);
  // The flag limits which key frame may be removed, not which may be relinked: the pending key
  // frame 3 still takes over 1 as its predecessor.
  pendingSuccessor->removeKeyFrame(2, false);
  EXPECT_EQ(pending.previous, &pendingSuccessor->keyFrame(1, false));
  EXPECT_FALSE(pendingSuccessor->hasVioConstraint(2, 3));
}

// Each removal hands the removed key frame's count of removed predecessors, plus one, to the
// successor that takes over its predecessor; a predecessor set otherwise, or none, counts 0.
TEST(MapRemoval, SuccessorCountsTheKeyFramesRemovedBeforeIt) {
  const auto map = chain(6);
  map->removeKeyFrame(3, false);
  // Removing 3 gave 4 a count of 1. Key frame 2 has count 0, so its removal adds 0 + 1 and 4
  // reaches 2.
  map->removeKeyFrame(2, false);  // 4 already stood in for 3
  EXPECT_EQ(map->removedBefore(4), 2u);
  // Key frame 5 starts at 0 and receives 4's count of 2 plus one, hence 3. The removed id 4 then
  // reads as 0.
  map->removeKeyFrame(4, false);  // 5 takes over 4's count
  EXPECT_EQ(map->keyFrame(5, false).previous, &map->keyFrame(1, false));
  EXPECT_EQ(map->removedBefore(5), 3u);
  EXPECT_EQ(map->removedBefore(4), 0u);
  EXPECT_EQ(map->removedBefore(6), 0u);

  slam::KeyFrame& pending = map->beginKeyFrame(7);
  map->setPreviousKeyFrame(7, 6);
  map->removeKeyFrame(6, false);
  EXPECT_EQ(pending.previous, &map->keyFrame(5, false));
  EXPECT_EQ(map->removedBefore(7), 1u);
  map->commitPendingKeyFrame();
  EXPECT_EQ(map->removedBefore(7), 1u);

  // Key frame 5 already is the predecessor of 7, yet setting it explicitly resets the count from 1
  // to 0.
  map->setPreviousKeyFrame(7, 5);
  EXPECT_EQ(map->removedBefore(7), 0u);
  // Without a predecessor to take over, 5 loses its count of 3 as well.
  map->removeKeyFrame(1, false);  // the oldest: 5 is left without predecessor
  EXPECT_EQ(map->keyFrame(5, false).previous, nullptr);
  EXPECT_EQ(map->removedBefore(5), 0u);

  const auto cleared = chain(3);
  cleared->removeKeyFrame(2, false);
  cleared->clear();
  EXPECT_EQ(cleared->removedBefore(3), 0u);
}

TEST(MapRemovalDeathTest, StopsOnUnmergedConstraints) {
  const auto map = chain(3);
  map->addVioConstraint(1, 2);
  map->addVioConstraint(2, 3);
  // With constraints on both sides of key frame 2, removal ends the process. EXPECT_DEATH runs the
  // statement in a child process and matches its stderr; the expected text holds a source
  // position, so it must be updated when that check moves.
  EXPECT_DEATH(map->removeKeyFrame(2, false), "Quillmere ERROR: src/slam/map:341");
}

TEST(MapRemoval, WarnsAboutADetachedSuccessor) {
  const auto map = chain(3);
  map->addKeyFrame(4);
  map->addKeyFrame(5);
  map->setPreviousKeyFrame(4, 3);
  testing::internal::CaptureStderr();
  // Key frame 5 comes after 4 but was never chained to it, which triggers the warning; 5 is not
  // attached to 3 instead.
  map->removeKeyFrame(4, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quillmere WARN: detached KF\n");
  EXPECT_EQ(map->keyFrame(5, false).previous, nullptr);

  // Reading the captured text ended the first capture, so a new one is needed. Key frame 5 is the
  // last one, and its removal is silent.
  testing::internal::CaptureStderr();
  map->removeKeyFrame(5, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST(MapRemoval, ObservedObjectsGoWithTheirLastObserver) {
  const auto map = chain(3);
  addObservedPoint(*map, 7, {2});
  addObservedPoint(*map, 8, {2, 3});
  addObservedPoint(*map, 9, {1, 3});
  addObservedLandmark(*map, 50, {2});
  addObservedLandmark(*map, 51, {2, 3});
  // Links are stored by id alone here: 4 and 6 are not key frames of this map.
  map->addKeyFrameLink(2, 4);
  map->addKeyFrameLink(4, 2);
  map->addKeyFrameLink(4, 6);
  map->addKeyFrameLink(6, 4);

  map->removeKeyFrame(2, false);
  EXPECT_FALSE(map->hasMapPoint(7, true));
  EXPECT_THROW(map->hasDescriptors(7), std::out_of_range);
  EXPECT_THROW(map->observers(7), std::out_of_range);
  EXPECT_FALSE(map->hasObservation(2, 7));
  EXPECT_THAT(map->sortedObservers(8), ElementsAre(3));
  EXPECT_FALSE(map->hasObservation(2, 8));
  EXPECT_TRUE(map->hasDescriptors(8));
  EXPECT_THAT(map->observedMapPointIds(3), ElementsAre(8, 9));
  EXPECT_FALSE(map->hasLandmark(50));
  EXPECT_TRUE(map->hasLandmark(51));
  EXPECT_EQ(map->landmarkObserverCount(51), 1u);
  EXPECT_FALSE(map->hasLandmarkObservation(2, 51));
  EXPECT_TRUE(map->keyFrameLinks(2).empty());
  // With the link to 2 gone, the first remaining entry of 4 is the one to 6.
  EXPECT_THAT(map->keyFrameLinks(4).begin()->first, 6);
  EXPECT_TRUE(map->hasKeyFrameLink(6, 4));

  map->removeKeyFrame(4, false);  // unknown: nothing happens
  EXPECT_EQ(map->keyFrameCount(), 2u);
  // Removing an unknown id must leave even links recorded under that id alone.
  EXPECT_TRUE(map->hasKeyFrameLink(4, 6));
}

TEST(MapRemoval, LinksToARemovedKeyFrameGo) {
  const auto map = chain(6);
  // Added in one direction only, so the link from 2 must be found although no call recorded one
  // from 4 back to 2.
  map->addKeyFrameLink(2, 4);
  map->addKeyFrameLink(4, 6);
  map->removeKeyFrame(4, false);
  EXPECT_TRUE(map->keyFrameLinks(2).empty());
  EXPECT_TRUE(map->keyFrameLinks(4).empty());
}

TEST(MapRemoval, RemovingThePendingKeyFrameDiscardsIt) {
  const auto map = chain(1);
  map->beginKeyFrame(2);
  map->addPendingMapPoint(3);
  map->addObservation(2, 3);
  map->removeKeyFrame(2, false);  // not committed: unknown
  EXPECT_NE(map->pendingKeyFrame(), nullptr);
  map->removeKeyFrame(2, true);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_FALSE(map->hasMapPoint(3, true));
}

TEST(MapRemoval, RemoveObservationTakesTheLastObserversPoint) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending map point" : "committed map point");
    const auto map = chain(2);
    map->beginKeyFrame(3);
    if (pending) {
      map->addPendingMapPoint(7);
      map->addObservation(3, 7);
      map->addObservation(3, 7);
      // One call removes both occurrences, which leaves point 7 without observer, so the pending
      // point goes too.
      map->removeObservation(3, 7);
    } else {
      addObservedPoint(*map, 7, {1, 2, 1});
      // Key frame 1 is recorded twice, and this single call clears both entries. Key frame 2 still
      // keeps the point alive until its own observation is removed.
      map->removeObservation(1, 7);
      EXPECT_THAT(map->sortedObservers(7), ElementsAre(2));
      EXPECT_THAT(map->observedMapPointIds(1), IsEmpty()) << "every occurrence goes";
      map->removeObservation(2, 7);
    }
    EXPECT_FALSE(map->hasMapPoint(7, true));
    EXPECT_THROW(map->observers(7), std::out_of_range);
  }
}

TEST(MapRemoval, RemoveLandmarkObservationTakesTheLastObserversLandmark) {
  const auto map = chain(2);
  addObservedLandmark(*map, 5, {1, 2});
  map->removeLandmarkObservation(1, 5);
  EXPECT_TRUE(map->hasLandmark(5));
  EXPECT_FALSE(map->hasLandmarkObservation(1, 5));
  map->removeLandmarkObservation(2, 5);
  EXPECT_FALSE(map->hasLandmark(5));
  // Key frame 2 still exists, so its list is empty rather than missing; the landmark's observer
  // record is gone and throws.
  EXPECT_THAT(map->observedLandmarkIds(2), IsEmpty());
  EXPECT_THROW(map->landmarkObserverCount(5), std::out_of_range);

  addObservedLandmark(*map, 6, {1, 2});
  // Removing the landmark directly also clears it from the key frames that observed it, without
  // removing their observations first.
  map->removeLandmark(6);
  EXPECT_THAT(map->observedLandmarkIds(1), IsEmpty());
  EXPECT_FALSE(map->hasLandmarkObservation(2, 6));
}

TEST(MapRemoval, RemoveMapPointsCanSpareThePendingKeyFrame) {
  const auto map = chain(1);
  addObservedPoint(*map, 8, {1});
  map->beginKeyFrame(2);
  map->addPendingMapPoint(7);
  map->addObservation(2, 7);
  map->addObservation(1, 7);
  map->addObservation(2, 8);

  // Passing false clears both points from key frame 1 but leaves the list of the pending key frame
  // untouched. Pending point 7 therefore survives.
  map->removeMapPoints({7, 8}, false);
  EXPECT_THAT(map->observedMapPointIds(2), ElementsAre(7, 8));
  EXPECT_TRUE(map->hasMapPoint(7, true));
  EXPECT_TRUE(map->hasObservation(2, 7));
  EXPECT_THAT(map->observedMapPointIds(1), IsEmpty());
  EXPECT_FALSE(map->hasObservation(1, 8));
  // The committed point 8 is gone although key frame 2 still lists its id, so a listed id does not
  // prove that the point exists.
  EXPECT_FALSE(map->hasMapPoint(8, true));
}

}  // namespace
