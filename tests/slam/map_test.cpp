/*
 * Pins the contract of slam::Map, the store for key frames, map points, landmarks, cameras,
 * constraints, links and descriptors. The tests cover iteration order, what a failed lookup
 * throws, which records a repeated add resets or keeps, and how long references and ranges stay
 * usable. A key frame under construction lives beside the committed tables as the pending one, and
 * the includePending argument decides whether a lookup sees it and its points. Observations are
 * kept as per-pair records plus a list per key frame and an observer set per point, so several
 * tests check that these agree or differ on purpose. The descriptor size is state of the whole
 * map, selects the descriptor list in use and survives clear().
 */
#include "slam/map.hpp"

#include "slam/camera_model.hpp"
#include "tracker/point_cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Collects the keys in iteration order, so ElementsAre on the result checks a table's order as
// well as its content.
template <typename RangeType>
std::vector<std::int32_t> idsOf(const RangeType& range) {
  std::vector<std::int32_t> ids;
  for (const auto& entry : range) ids.push_back(entry.first);
  return ids;
}

// The five floats are read back through the map as view direction (the first three, a unit vector
// since 0.36 + 0.64 = 1), key point size and log scale.
tracker::BinaryDescriptor32 descriptor32(std::uint8_t fill) {
  tracker::BinaryDescriptor32 record;
  record.bytes.fill(fill);
  record.values = {0.0f, 0.6f, 0.8f, 7.0f, 1.5f};
  return record;
}

tracker::BinaryDescriptor64 descriptor64(std::uint8_t fill) {
  tracker::BinaryDescriptor64 record;
  record.bytes.fill(fill);
  return record;
}

TEST(Map, EmptyMapHoldsNothing) {
  const auto map = slam::Map::create();
  EXPECT_EQ(map->keyFrameCount(), 0u);
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_EQ(map->landmarkCount(), 0u);
  EXPECT_EQ(map->descriptorSize(), 0u);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  // Asking for the links of an unknown key frame gives an empty range, unlike the lookups below
  // that throw.
  EXPECT_TRUE(map->keyFrameLinks(1).empty());
  EXPECT_FALSE(map->hasNaN());
  EXPECT_FALSE(map->isGaugeFixed());
}

TEST(Map, HandsOutTablesInIdOrder) {
  const auto map = slam::Map::create();
  // The ids go in unsorted so that insertion order cannot pass for id order. The links of 7 are
  // added as 15, 19, 18 and must come back as 15, 18, 19; key frame 7 itself need not exist.
  for (const int id : {5, 1, 2}) {
    map->addKeyFrame(id);
    map->addMapPoint(10 * id);
    map->addLandmark(100 + id);
    map->addCamera(id);
    map->addKeyFrameLink(7, 20 - id);
  }
  EXPECT_THAT(idsOf(map->keyFrames()), ElementsAre(1, 2, 5));
  EXPECT_THAT(idsOf(map->keyFramesReversed()), ElementsAre(5, 2, 1));
  // keyFrameRange runs from the newest id to the oldest, the opposite of keyFrames.
  EXPECT_THAT(idsOf(map->keyFrameRange()), ElementsAre(5, 2, 1));
  const slam::Map& constMap = *map;
  EXPECT_THAT(idsOf(constMap.keyFrames()), ElementsAre(1, 2, 5));
  EXPECT_THAT(idsOf(constMap.keyFramesReversed()), ElementsAre(5, 2, 1));
  EXPECT_THAT(idsOf(map->mapPoints()), ElementsAre(10, 20, 50));
  EXPECT_THAT(idsOf(map->landmarks()), ElementsAre(101, 102, 105));
  EXPECT_THAT(map->cameraIds(), ElementsAre(1, 2, 5));
  EXPECT_THAT(idsOf(map->keyFrameLinks(7)), ElementsAre(15, 18, 19));
  for (const auto& entry : map->keyFrames()) EXPECT_EQ(entry.second.id, entry.first);
}

TEST(Map, FailedLookupsThrowTheirTableText) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  map->addMapPoint(3);
  map->addLandmark(4);
  // The pending records give the cases ids that do exist, 2 and 6, but must stay out of reach when
  // includePending is false.
  map->beginKeyFrame(2);
  map->addPendingMapPoint(6);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  // The expected texts are those of libstdc++: "map::at" comes from std::map and "_Map_base::at"
  // from std::unordered_map. Each case therefore also pins the kind of table behind the call, and
  // changing the container or the standard library changes the text.
  const Case cases[] = {
      {"keyFrame", [&] { map->keyFrame(9, true); }, "map::at"},
      {"pending key frame without includePending", [&] { map->keyFrame(2, false); }, "map::at"},
      {"camera", [&] { map->camera(0); }, "map::at"},
      {"mapPoint", [&] { map->mapPoint(8, true); }, "map::at"},
      {"pending mapPoint without includePending", [&] { map->mapPoint(6, false); }, "map::at"},
      {"landmark", [&] { map->landmark(5); }, "map::at"},
      {"vioConstraint", [&] { map->vioConstraint(1, 2); }, "map::at"},
      {"setPreviousKeyFrame of an absent key frame",
       [&] { map->setPreviousKeyFrame(9, 1); },
       "map::at"},
      {"setPreviousKeyFrame to an absent predecessor",
       [&] { map->setPreviousKeyFrame(1, 9); },
       "map::at"},
      {"setPreviousKeyFrame to the pending key frame",
       [&] { map->setPreviousKeyFrame(1, 2); },
       "map::at"},
      {"observation", [&] { map->observation(1, 3); }, "_Map_base::at"},
      {"observers", [&] { map->observers(9); }, "_Map_base::at"},
      {"observerCount", [&] { map->observerCount(9); }, "_Map_base::at"},
      {"sortedObservers", [&] { map->sortedObservers(9); }, "_Map_base::at"},
      {"observedMapPointIds", [&] { map->observedMapPointIds(9); }, "_Map_base::at"},
      {"keyFrameObservations", [&] { map->keyFrameObservations(9); }, "_Map_base::at"},
      {"removeObservation", [&] { map->removeObservation(1, 9); }, "_Map_base::at"},
      {"hasDescriptors", [&] { map->hasDescriptors(9); }, "_Map_base::at"},
      {"descriptors", [&] { map->descriptors(9); }, "_Map_base::at"},
      {"landmarkObservation", [&] { map->landmarkObservation(1, 4); }, "_Map_base::at"},
      {"landmarkObserverCount", [&] { map->landmarkObserverCount(9); }, "_Map_base::at"},
      {"observedLandmarkIds", [&] { map->observedLandmarkIds(9); }, "_Map_base::at"},
      {"keyFrameLandmarkObservations",
       [&] { map->keyFrameLandmarkObservations(9); },
       "_Map_base::at"},
      {"removeLandmark", [&] { map->removeLandmark(9); }, "_Map_base::at"},
      {"removeMapPoint", [&] { map->removeMapPoint(9, true); }, "_Map_base::at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_THROW would check only the type, so the exception is caught by hand to compare its
    // text.
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
  EXPECT_EQ(map->keyFrame(1, false).previous, nullptr) << "a failed link must change nothing";
  // The failed lookups must not have inserted anything, and the pending key frame and pending
  // point are not counted: one committed record of each kind remains.
  EXPECT_EQ(map->keyFrameCount(), 1u);
  EXPECT_EQ(map->mapPointCount(), 1u);
}

TEST(Map, IncludePendingSelectsThePendingRecords) {
  const auto map = slam::Map::create();
  map->addKeyFrame(3).time = 1.0;
  map->addKeyFrame(1);
  // The pending key frame may carry the id of a committed one. Both records exist side by side,
  // and includePending picks the pending one first.
  slam::KeyFrame& pending = map->beginKeyFrame(3);
  pending.time = 2.0;
  EXPECT_EQ(map->keyFrame(3, true).time, 2.0);
  EXPECT_EQ(map->keyFrame(3, false).time, 1.0);
  EXPECT_EQ(map->findKeyFrame(3, true), &pending);
  EXPECT_EQ(map->findKeyFrame(4, true), nullptr);
  EXPECT_EQ(map->keyFrameCount(), 2u);

  // The key frame being linked resolves to the pending record, while the predecessor is sought
  // among the committed ones only. That is why the committed key frame 3 keeps a null `previous`.
  map->setPreviousKeyFrame(3, 1);
  EXPECT_EQ(pending.previous, &map->keyFrame(1, false));
  EXPECT_EQ(map->keyFrame(3, false).previous, nullptr);

  map->addPendingMapPoint(7).position = Eigen::Vector3d(1.0, 2.0, 3.0);
  map->addMapPoint(8);
  EXPECT_TRUE(map->hasMapPoint(7, true));
  EXPECT_FALSE(map->hasMapPoint(7, false));
  EXPECT_TRUE(map->hasMapPoint(8, false));
  EXPECT_EQ(map->mapPoint(7, true).position, Eigen::Vector3d(1.0, 2.0, 3.0));
  // With includePending set, a point that is not pending is still found in the committed table, as
  // the very same record.
  EXPECT_EQ(&map->findMapPoint(8, true), &map->mapPoint(8, false));
  EXPECT_EQ(map->mapPointCount(), 1u);
  EXPECT_EQ(map->pendingMapPointCount(), 1u);
  // Discarding the key frame also drops the pending points that were collected for it.
  map->discardPendingKeyFrame();
  EXPECT_EQ(map->pendingMapPointCount(), 0u);
}

TEST(Map, AddKeyFrameStartsAFreshRecord) {
  const auto map = slam::Map::create();
  map->addKeyFrame(2);
  slam::KeyFrame& keyFrame = map->addKeyFrame(3);
  keyFrame.pointCloud = std::make_shared<tracker::PointCloud>();
  keyFrame.vioPrior = true;
  keyFrame.time = 4.0;
  map->setPreviousKeyFrame(3, 2);
  map->addObservation(3, 10);
  map->addObservation(3, 11);
  map->addLandmarkObservation(3, 20);

  // Adding an existing id resets the record in place, which keeps pointers to it valid, such as
  // another key frame's `previous`. The lists of observed points and landmarks are emptied along
  // with it.
  slam::KeyFrame& again = map->addKeyFrame(3);
  EXPECT_EQ(&again, &keyFrame) << "references into the table must survive";
  EXPECT_EQ(again.id, 3);
  EXPECT_EQ(again.pointCloud, nullptr);
  EXPECT_EQ(again.previous, nullptr);
  EXPECT_FALSE(again.vioPrior);
  EXPECT_THAT(map->observedMapPointIds(3), IsEmpty());
  EXPECT_THAT(map->observedLandmarkIds(3), IsEmpty());
  EXPECT_TRUE(map->hasObservation(3, 10)) << "per-pair records are not the key frame's";
}

TEST(Map, AddObservationKeepsDepthAndListsEachAddition) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  map->addMapPoint(7);
  slam::Observation& observation = map->addObservation(1, 7);
  EXPECT_EQ(observation.mapPointId, 7);
  observation.depth = 2.5f;
  observation.stereoDepth = true;
  observation.keyPoints = {{0, 1.0f, 2.0f}, {1, 3.0f, 4.0f}};

  // A second add for the same pair returns the old record with depth and stereoDepth intact but
  // clears the key points. It also appends the id to the key frame's list again, giving 7, 7,
  // while the observer set still counts one key frame. A caller that wants each point listed once
  // has to check hasObservation first.
  slam::Observation& again = map->addObservation(1, 7);
  EXPECT_EQ(&again, &observation);
  EXPECT_EQ(again.depth, 2.5f);
  EXPECT_TRUE(again.stereoDepth);
  EXPECT_THAT(again.keyPoints, IsEmpty());
  EXPECT_THAT(map->observedMapPointIds(1), ElementsAre(7, 7));
  EXPECT_EQ(map->observerCount(7), 1u);
}

TEST(Map, ObservationRangesFollowTheListAndStayUsable) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  for (const int id : {9, 4, 6}) {
    map->addMapPoint(id);
    map->addObservation(1, id).depth = static_cast<float>(id);
  }
  // The range is taken before the tables grow, so it would break if it held iterators into a table
  // that rehashes.
  auto range = map->keyFrameObservations(1);
  for (int id = 10; id < 200; ++id) {  // grows every hashed table, moves no record
    map->addKeyFrame(id);
    map->addMapPoint(id);
    map->addObservation(id, id);
  }
  std::vector<float> depths;
  for (auto it = range.begin(); it != range.end(); ++it) {
    depths.push_back(it.get().depth);
    // getMutable writes through to the stored record, so the second pass, made through the const
    // map, reads 10, 5, 7. The order is that of the list, 9, 4, 6, and not that of the ids.
    it.getMutable().depth += 1.0f;
  }
  EXPECT_THAT(depths, ElementsAre(9.0f, 4.0f, 6.0f));
  const slam::Map& constMap = *map;
  depths.clear();
  for (const slam::Observation& observation : constMap.keyFrameObservations(1)) {
    depths.push_back(observation.depth);
  }
  EXPECT_THAT(depths, ElementsAre(10.0f, 5.0f, 7.0f));

  // The range keeps the length it was made with, 3, while the list shrinks to two entries. The
  // third step then asks for index 2 of a vector of size 2, and the bounds check throws instead of
  // reading past the end.
  map->removeObservation(1, 6);
  try {
    for (const slam::Observation& observation : range) static_cast<void>(observation);
    ADD_FAILURE() << "a range over a shortened list must not read past it";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(),
                 "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  }
}

TEST(Map, LandmarkObservationRangesFollowTheList) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  for (const int id : {30, 10, 20}) {
    map->addLandmark(id);
    slam::LandmarkObservation& observation = map->addLandmarkObservation(1, id);
    EXPECT_EQ(observation.landmarkId, id);
    // Gives each record a distinct mark, 30 to 3, 10 to 1 and 20 to 2, so the loop below can tell
    // their order.
    observation.cameraId = id / 10;
  }
  std::vector<std::int32_t> cameras;
  for (const slam::LandmarkObservation& observation : map->keyFrameLandmarkObservations(1)) {
    cameras.push_back(observation.cameraId);
  }
  EXPECT_THAT(cameras, ElementsAre(3, 1, 2));
  EXPECT_EQ(map->landmarkObserverCount(10), 1u);

  map->landmarkObservation(1, 10).hasDepth = true;
  // Unlike addObservation, which clears the key points, a repeated landmark add leaves the other
  // fields alone. The id is still appended to the list a second time.
  map->addLandmarkObservation(1, 10);
  EXPECT_TRUE(map->landmarkObservation(1, 10).hasDepth) << "nothing but the id is reset";
  EXPECT_THAT(map->observedLandmarkIds(1), ElementsAre(30, 10, 20, 10));
}

TEST(Map, SortedObserversIsOneSharedView) {
  const auto map = slam::Map::create();
  map->addMapPoint(7);
  map->addMapPoint(8);
  for (const int keyFrame : {4, 2, 9}) map->addObservation(keyFrame, 7);
  map->addObservation(5, 8);
  // The returned reference points to one buffer that each call refills. Asking for point 8 turns
  // the view of point 7 from 2, 4, 9 into 5, so a caller that needs both has to copy the first.
  const slam::IdList& view = map->sortedObservers(7);
  EXPECT_THAT(view, ElementsAre(2, 4, 9));
  map->sortedObservers(8);
  EXPECT_THAT(view, ElementsAre(5));
}

TEST(Map, DescriptorListsFollowTheDescriptorSize) {
  const auto map = slam::Map::create();
  map->addMapPoint(9);
  // A new map has descriptor size 0, and addMapPoint then prepares an empty list for either size.
  // Hence the answer is false and not an exception.
  EXPECT_FALSE(map->hasDescriptors(9)) << "size 0 prepares both lists";
  // The first descriptor settles the map's size, here 32, and lookups use the 32-byte lists from
  // then on.
  map->addDescriptor32(9, descriptor32(0xAA));
  EXPECT_EQ(map->descriptorSize(), 32u);
  EXPECT_TRUE(map->hasDescriptors(9));
  std::vector<slam::MapPointDescriptor> records;
  for (const slam::MapPointDescriptor record : map->descriptors(9)) records.push_back(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), 32u);
  EXPECT_EQ(records[0].data()[31], 0xAA);
  EXPECT_EQ(records[0].viewDirection(), Eigen::Vector3f(0.0f, 0.6f, 0.8f));
  EXPECT_EQ(records[0].keyPointSize(), 7.0f);
  EXPECT_EQ(records[0].logScale(), 1.5f);
  ASSERT_NE(records[0].record32(), nullptr);
  EXPECT_EQ(records[0].record64(), nullptr);

  map->addMapPoint(10);  // at size 32: only the 32-byte list
  // Adding a 64-byte record switches the whole map to size 64. Point 9 has an empty 64-byte list
  // and answers false, while point 10, added at size 32, has none and throws. Point 11 was never
  // added as a map point; the descriptor add makes its list.
  map->addDescriptor64(11, descriptor64(0x55));
  EXPECT_EQ(map->descriptorSize(), 64u);
  EXPECT_FALSE(map->hasDescriptors(9)) << "size 0 made a 64-byte list too, still empty";
  EXPECT_THROW(map->hasDescriptors(10), std::out_of_range);
  EXPECT_TRUE(map->hasDescriptors(11));
  const auto range = map->descriptors(11);
  ASSERT_FALSE(range.empty());
  EXPECT_EQ((*range.begin()).size(), 64u);
  EXPECT_EQ((*range.begin()).data()[63], 0x55);

  map->clear();
  EXPECT_EQ(map->descriptorSize(), 64u);
}

TEST(Map, ClearDescriptorsEmptiesTheListsOfTheSize) {
  const auto map = slam::Map::create();
  // Clearing creates the list when the id has none, so hasDescriptors then answers false where an
  // unknown id would throw. The same holds for id 2 further down, once the size is 32.
  map->clearDescriptors(1);  // size 0: both
  EXPECT_FALSE(map->hasDescriptors(1));
  map->addDescriptor32(1, descriptor32(1));
  map->addDescriptor32(1, descriptor32(2));
  map->clearDescriptors(1);
  EXPECT_FALSE(map->hasDescriptors(1));
  map->clearDescriptors(2);
  EXPECT_FALSE(map->hasDescriptors(2));
}

TEST(Map, CopyDescriptorsReplacesTheTargetList) {
  const auto source = slam::Map::create();
  const auto target = slam::Map::create();
  source->addDescriptor32(5, descriptor32(1));
  source->addDescriptor32(5, descriptor32(2));
  target->addDescriptor32(5, descriptor32(9));
  target->addDescriptor32(5, descriptor32(9));
  target->addDescriptor32(5, descriptor32(9));
  // The copy replaces the target's list and does not append: three records filled with 9 give way
  // to the two from the source. The target takes over the source's descriptor size as well.
  source->copyDescriptors(5, *target);
  EXPECT_EQ(target->descriptorSize(), 32u);
  std::vector<int> firstBytes;
  for (const slam::MapPointDescriptor record : target->descriptors(5)) {
    firstBytes.push_back(record.data()[0]);
  }
  EXPECT_THAT(firstBytes, ElementsAre(1, 2));

  const auto empty = slam::Map::create();
  // Moves the source from size 32 to 64, which is the size the failed copy below leaves in the
  // empty map.
  source->addDescriptor64(6, descriptor64(3));
  EXPECT_THROW(source->copyDescriptors(7, *empty), std::out_of_range);
  EXPECT_EQ(empty->descriptorSize(), 64u) << "the size is given before the lookup";
}

TEST(Map, AddPendingMapPointResetsItsSideTables) {
  const auto map = slam::Map::create();
  map->beginKeyFrame(1);
  map->addPendingMapPoint(4);
  map->addObservation(1, 4);
  map->addDescriptor32(4, descriptor32(1));
  // A repeated add leaves the point with an empty observer set and an empty descriptor list. The
  // entries still exist, so the count is 0 and nothing throws.
  map->addPendingMapPoint(4);
  EXPECT_EQ(map->observerCount(4), 0u);
  EXPECT_FALSE(map->hasDescriptors(4));
}

TEST(Map, CamerasKeepWhatWasWritten) {
  const auto map = slam::Map::create();
  EXPECT_FALSE(map->hasCamera(1));
  slam::Camera& camera = map->addCamera(1);
  const double values[3] = {200.0, 0.0, 0.0};
  camera.model = slam::CameraModel::create(slam::CameraModel::kBal, values, 3);
  camera.pose.position.x() = 0.1;
  // Adding a camera that exists returns it untouched, model and pose included, whereas addKeyFrame
  // resets its record.
  slam::Camera& again = map->addCamera(1);
  EXPECT_EQ(&again, &camera);
  EXPECT_EQ(again.id, 1);
  EXPECT_NE(again.model, nullptr);
  EXPECT_EQ(again.pose.position.x(), 0.1);
  map->clearCameras();
  EXPECT_FALSE(map->hasCamera(1));
  EXPECT_THAT(map->cameraIds(), IsEmpty());
}

TEST(Map, VioConstraintsAndLinks) {
  const auto map = slam::Map::create();
  slam::VioConstraint& constraint = map->addVioConstraint(1, 2);
  EXPECT_EQ(constraint.valid, 0);
  constraint.valid = 1;
  // Constraints are keyed by the ordered pair, so (1, 2) and (2, 1) are different entries.
  EXPECT_EQ(map->addVioConstraint(1, 2).valid, 1) << "an existing constraint is returned as is";
  EXPECT_TRUE(map->hasVioConstraint(1, 2));
  EXPECT_FALSE(map->hasVioConstraint(2, 1));
  EXPECT_EQ(map->findVioConstraint(1, 2), &constraint);
  EXPECT_EQ(map->findVioConstraint(1, 3), nullptr);
  map->removeVioConstraint(1, 2);
  // Removing an absent constraint does nothing, in contrast to removeObservation and
  // removeLandmark, which throw.
  map->removeVioConstraint(1, 2);
  EXPECT_FALSE(map->hasVioConstraint(1, 2));

  slam::KeyFrameLink& link = map->addKeyFrameLink(1, 2);
  EXPECT_EQ(link.keyFrameA, 1);
  EXPECT_EQ(link.keyFrameB, 2);
  EXPECT_EQ(link.weight, 1.0);
  EXPECT_TRUE(map->hasKeyFrameLink(1, 2));
  EXPECT_FALSE(map->hasKeyFrameLink(2, 1));
  const auto links = map->keyFrameLinks(1);
  ASSERT_EQ(std::distance(links.begin(), links.end()), 1);
  EXPECT_EQ(links.begin()->first, 2);
  EXPECT_TRUE(map->keyFrameLinks(2).empty());

  // findOrCreateKeyFrameLink leaves the two ids of a new link at 0, while addKeyFrameLink fills
  // them in; a caller relying on keyFrameA and keyFrameB has to set them. An existing link comes
  // back as the same record.
  const slam::KeyFrameLink& created = map->findOrCreateKeyFrameLink(1, 3);
  EXPECT_EQ(created.keyFrameA, 0);
  EXPECT_EQ(created.keyFrameB, 0);
  EXPECT_EQ(created.weight, 1.0);
  EXPECT_EQ(&map->findOrCreateKeyFrameLink(1, 2), &link);
}

TEST(Map, HasNaNSeesNaNsOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(slam::Map&)> write;
    bool expected;
  };
  // Infinity does not count as NaN, and the odometry pose is not examined. The pending key frame
  // and its points are examined, but only until they are discarded.
  const Case cases[] = {
      {"infinite map point",
       [=](slam::Map& m) { m.addMapPoint(1).position.x() = infinity; },
       false},
      {"NaN map point", [=](slam::Map& m) { m.addMapPoint(1).position.y() = nan; }, true},
      {"NaN pending map point",
       [=](slam::Map& m) {
         m.beginKeyFrame(1);
         m.addPendingMapPoint(1).position.z() = nan;
       },
       true},
      {"NaN key-frame position",
       [=](slam::Map& m) { m.addKeyFrame(1).pose.position.x() = nan; },
       true},
      {"NaN key-frame orientation",
       [=](slam::Map& m) { m.addKeyFrame(1).pose.orientation.w() = nan; },
       true},
      {"NaN odometry pose",
       [=](slam::Map& m) { m.addKeyFrame(1).vioPose.position.x() = nan; },
       false},
      {"NaN pending pose", [=](slam::Map& m) { m.beginKeyFrame(1).pose.position.x() = nan; }, true},
      {"NaN pose of a discarded key frame",
       [=](slam::Map& m) {
         m.beginKeyFrame(1).pose.position.x() = nan;
         m.discardPendingKeyFrame();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own map, so a NaN written by one cannot leak into the next.
    const auto map = slam::Map::create();
    c.write(*map);
    EXPECT_EQ(map->hasNaN(), c.expected);
  }
}

TEST(Map, ClearEmptiesEverythingButTheDescriptorSize) {
  const auto map = slam::Map::create();
  map->addKeyFrame(1);
  map->addMapPoint(2);
  map->addObservation(1, 2);
  map->addLandmark(3);
  map->addLandmarkObservation(1, 3);
  map->addCamera(0);
  map->addVioConstraint(1, 4);
  map->addKeyFrameLink(1, 4);
  map->addDescriptor32(2, descriptor32(1));
  map->beginKeyFrame(4);
  map->addPendingMapPoint(5);
  map->clear();
  EXPECT_EQ(map->keyFrameCount(), 0u);
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_EQ(map->landmarkCount(), 0u);
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_FALSE(map->hasMapPoint(5, true));
  EXPECT_FALSE(map->hasCamera(0));
  EXPECT_FALSE(map->hasObservation(1, 2));
  EXPECT_FALSE(map->hasLandmarkObservation(1, 3));
  EXPECT_FALSE(map->hasVioConstraint(1, 4));
  EXPECT_FALSE(map->hasKeyFrameLink(1, 4));
  // These lookups throw because clear() removes the entries themselves; merely emptied lists would
  // return normally.
  EXPECT_THROW(map->observers(2), std::out_of_range);
  EXPECT_THROW(map->observedMapPointIds(1), std::out_of_range);
  EXPECT_THROW(map->hasDescriptors(2), std::out_of_range);
  EXPECT_EQ(map->descriptorSize(), 32u);
}

TEST(Map, RecordsMadeAfterClearAreFresh) {
  const auto map = slam::Map::create();
  const auto cloud = std::make_shared<tracker::PointCloud>();
  // Every record shares the one cloud, so its use count is 4 until clear() and has to fall back to
  // 1.
  for (const std::int32_t id : {1, 2, 3}) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.pointCloud = cloud;
    keyFrame.vioPrior = true;
    keyFrame.time = 5.0;
  }
  // Gives the old records non-default links, flags and weights, so any value carried over into a
  // new record stands out below.
  map->setPreviousKeyFrame(2, 1);
  map->addVioConstraint(1, 2).valid = 1;
  map->addKeyFrameLink(1, 3).weight = 0.25;
  map->addKeyFrameLink(2, 3).weight = 0.5;
  map->clear();
  // The cleared records let go of what they shared.
  EXPECT_EQ(cloud.use_count(), 1);

  // Out of order, so that records go before others too.
  for (const std::int32_t id : {5, 4, 6}) {
    const slam::KeyFrame& keyFrame = map->addKeyFrame(id);
    EXPECT_EQ(keyFrame.id, id);
    EXPECT_EQ(keyFrame.pointCloud, nullptr);
    EXPECT_FALSE(keyFrame.vioPrior);
    EXPECT_EQ(keyFrame.time, 0.0);
    EXPECT_EQ(keyFrame.previous, nullptr);
  }
  EXPECT_EQ(map->keyFrameCount(), 3u);
  // Key frame 4 was added second but comes first, so the order by id holds in a table that was
  // cleared and refilled.
  EXPECT_EQ(map->keyFrames().begin()->first, 4);
  EXPECT_EQ(map->addVioConstraint(5, 6).valid, 0);
  EXPECT_EQ(map->addVioConstraint(4, 5).valid, 0);
  EXPECT_EQ(map->addKeyFrameLink(6, 4).weight, 1.0);
  EXPECT_EQ(map->findOrCreateKeyFrameLink(4, 5).weight, 1.0);
  EXPECT_FALSE(map->hasKeyFrameLink(1, 3));
  EXPECT_FALSE(map->hasVioConstraint(1, 2));
  EXPECT_TRUE(map->hasVioConstraint(4, 5));
  EXPECT_TRUE(map->hasKeyFrameLink(4, 5));
  // Only the link from 6 to 4 may be listed here; the links made before clear() must not reappear.
  EXPECT_EQ(std::distance(map->keyFrameLinks(6).begin(), map->keyFrameLinks(6).end()), 1);
}

}  // namespace
