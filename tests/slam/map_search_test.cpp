/*
 * Tests the queries slam::MapSearch answers about a slam::Map: covisible key frames, local map
 * points, the key frames after a given one, the nearest point cloud centre and the consistency
 * check. Small maps are built by hand, mostly through mapOf, and the ids a query yields are
 * compared with literal lists, which pins order as well as membership. The callback queries go
 * through covisible and localMap, which gather the reported ids into vectors. The death tests
 * start from a sound map and break one rule at a time before running the check.
 */
#include "slam/map_search.hpp"

#include "slam/map.hpp"
#include "tracker/point_cloud.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Ids = std::vector<std::int32_t>;

// Committed key frames observing the listed map points, chained by `previous` in id order.
std::unique_ptr<slam::Map> mapOf(
    std::initializer_list<std::pair<std::int32_t, Ids>> keyFramesWithPoints) {
  auto map = slam::Map::create();
  for (const auto& [id, points] : keyFramesWithPoints) {
    map->addKeyFrame(id);
    for (const std::int32_t point : points) {
      // A point seen by several key frames is created at its first mention; later mentions only
      // add an observation.
      if (!map->hasMapPoint(point, false)) map->addMapPoint(point);
      map->addObservation(id, point);
    }
  }
  slam::KeyFrame* previous = nullptr;
  // The table iterates by ascending id, so the chain ignores the order of the argument: {5, 3, 9,
  // 4} is linked 3, 4, 5, 9, and 3 keeps a null `previous`.
  for (auto& [id, keyFrame] : map->keyFrames()) {
    keyFrame.previous = previous;
    previous = &keyFrame;
  }
  return map;
}

Ids covisible(slam::MapSearch& search,
              const slam::Map& map,
              std::int32_t keyFrameId,
              std::int32_t minShared) {
  Ids ids;
  search.forEachCovisibleKeyFrame(
      map, map.keyFrame(keyFrameId, true), [&](std::int32_t id) { ids.push_back(id); }, minShared);
  return ids;
}

Ids localMap(slam::MapSearch& search,
             const slam::Map& map,
             std::int32_t keyFrameId,
             bool includeOwn,
             std::int32_t minShared) {
  Ids ids;
  // The key frame is looked up with pending ones included, so a test can also ask from the pending
  // key frame's side.
  search.forEachLocalMapPoint(
      map,
      map.keyFrame(keyFrameId, true),
      [&](std::int32_t id) { ids.push_back(id); },
      includeOwn,
      minShared);
  return ids;
}

// Key frame 5 sees {1, 2}, 3 sees {1, 2, 7}, 9 sees {2, 8}, 4 sees {6} alone. Ascending order of
// the callbacks catches a walk in hash order; the own-point exclusion and the threshold catch
// off-by-ones; 4 never shows up.
TEST(MapSearch, WalksCovisibleKeyFramesAndLocalMapPointsInIdOrder) {
  const auto map = mapOf({{5, {1, 2}}, {3, {1, 2, 7}}, {9, {2, 8}}, {4, {6}}});
  const auto search = slam::MapSearch::create();
  struct Case {
    const char* name;
    std::int32_t minShared;
    bool includeOwn;
    Ids covisible;
    Ids localMap;
  };
  // Key frame 3 shares two points with 5 and key frame 9 shares one, so a threshold of 2 keeps 3
  // alone and 1 keeps both. Point 2 is seen by 3 and 9 yet is reported once. Thresholds of 0 and
  // -1 act like 1: without a shared point a key frame is not covisible. At 3 nobody qualifies, and
  // includeOwn adds nothing by itself, because own points are reached only through a covisible key
  // frame.
  const Case cases[] = {
      {"two shared", 2, false, {3}, {7}},
      {"one shared", 1, false, {3, 9}, {7, 8}},
      {"one shared, own points too", 1, true, {3, 9}, {1, 2, 7, 8}},
      {"no threshold", 0, false, {3, 9}, {7, 8}},
      {"negative threshold", -1, true, {3, 9}, {1, 2, 7, 8}},
      {"more than any shares", 3, true, {}, {}},
  };
  // One search object serves all the cases, so ids left over from an earlier query would show up
  // as extra entries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covisible(*search, *map, 5, c.minShared), c.covisible);
    EXPECT_EQ(localMap(*search, *map, 5, c.includeOwn, c.minShared), c.localMap);
  }
  EXPECT_EQ(covisible(*search, *map, 4, 0), Ids{});
  EXPECT_EQ(localMap(*search, *map, 4, false, 0), Ids{});
}

// The pending key frame counts as covisible but lends no map points to a local map.
TEST(MapSearch, PendingKeyFrameIsCovisibleButNoPartOfTheLocalMap) {
  auto map = mapOf({{1, {1, 2}}});
  map->beginKeyFrame(2);
  map->addPendingMapPoint(3);
  map->addObservation(2, 1);
  map->addObservation(2, 3);
  const auto search = slam::MapSearch::create();
  EXPECT_EQ(covisible(*search, *map, 1, 1), Ids{2});
  // The only neighbour of key frame 1 is the pending one, so even the committed point 1, which
  // both see, is not reported.
  EXPECT_EQ(localMap(*search, *map, 1, true, 1), Ids{});
  // Seen from the pending side, the committed key frame 1 lends points 1 and 2. Point 3 is the
  // pending key frame's own, but no committed neighbour sees it, so includeOwn does not bring it
  // in.
  EXPECT_EQ(localMap(*search, *map, 2, true, 1), (Ids{1, 2}));
}

TEST(MapSearch, KeyFramesAfterStopAtTheCount) {
  const auto map = mapOf({{1, {}}, {2, {}}, {4, {}}, {8, {}}});
  const auto search = slam::MapSearch::create();
  struct Case {
    const char* name;
    std::int32_t after;
    std::size_t maxCount;
    Ids expected;
  };
  // The ids have gaps, so the successor is the next table entry rather than id + 1: after 2 comes
  // 4. The given key frame itself is not part of the result.
  const Case cases[] = {
      {"the next one", 2, 1, {4}},
      {"all later ones", 2, 5, {4, 8}},
      {"none asked for", 1, 0, {}},
      {"the newest", 8, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids ids;
    for (const slam::KeyFrame* keyFrame :
         search->keyFramesAfter(*map, map->keyFrame(c.after, false), c.maxCount)) {
      ids.push_back(keyFrame->id);
    }
    EXPECT_EQ(ids, c.expected);
  }
}

// Clouds whose centres sit `distance` metres from the reference's along x, in map coordinates.
// The key frames are turned and moved, so a centre left in key-frame coordinates is caught.
TEST(MapSearch, NearestPointCloudCentreMustLieStrictlyWithinTheDistance) {
  auto map = mapOf({{1, {}}, {2, {}}, {3, {}}, {4, {}}});
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  // Inverts the pose, since map = turn * centre + position. Each id gets its own position, so
  // centres compared without applying the poses would give other distances.
  const auto place = [&](std::int32_t id, double x) {
    slam::KeyFrame& keyFrame = map->keyFrame(id, false);
    keyFrame.pose.orientation = turn;
    keyFrame.pose.position = Eigen::Vector3d(id, -id, 0.5);
    auto cloud = std::make_shared<tracker::PointCloud>();
    // The centre that lands at (x, 0, 0) in map coordinates.
    cloud->center =
        (turn.inverse() * (Eigen::Vector3d(x, 0, 0) - keyFrame.pose.position)).cast<float>();
    keyFrame.pointCloud = cloud;
  };
  // The reference centre sits at the map origin, so a candidate's distance is simply the absolute
  // value of its x.
  place(1, 0.0);
  const auto search = slam::MapSearch::create();
  struct Case {
    const char* name;
    double second;
    double third;
    float maxDistance;
    std::int32_t expected;  // 0: none
  };
  const Case cases[] = {
      {"both at 2.9 m: the first listed", 2.9, 2.9, 3.0f, 2},
      {"the nearer one", 2.9, 1.5, 3.0f, 3},
      {"both at 3 m", 3.0, 3.0, 3.0f, 0},
      {"a negative distance", 0.1, 0.1, -1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place(2, c.second);
    place(3, c.third);
    // The candidates include the reference itself, at distance 0, and key frame 4, which has no
    // cloud. Both have to be passed over, or the first would win every case.
    const slam::KeyFrame* nearest = search->nearestByPointCloudCenter(
        *map, {1, 2, 3, 4}, map->keyFrame(1, false), c.maxDistance);
    EXPECT_EQ(nearest != nullptr ? nearest->id : 0, c.expected);
  }
  EXPECT_EQ(search->nearestByPointCloudCenter(*map, {}, map->keyFrame(1, false), 3.0f), nullptr);
  // Key frame 4 has no cloud: nothing to compare with.
  EXPECT_EQ(search->nearestByPointCloudCenter(*map, {1, 2, 3}, map->keyFrame(4, false), 10.0f),
            nullptr);
  // An id missing from the map is an error and is not skipped the way a key frame without a cloud
  // is.
  EXPECT_THROW(search->nearestByPointCloudCenter(*map, {7}, map->keyFrame(1, false), 3.0f),
               std::out_of_range);
}

TEST(MapSearch, ConsistencyHoldsForSoundMaps) {
  const auto search = slam::MapSearch::create();
  search->checkConsistency(*slam::Map::create());
  auto map = mapOf({{1, {1, 2}}, {2, {2, 3}}, {4, {3}}});
  map->beginKeyFrame(5);
  // The pending key frame must be linked to the newest committed one before the check; the death
  // test below shows that leaving it detached ends the process.
  map->setPreviousKeyFrame(5, 4);
  map->addPendingMapPoint(9);
  map->addObservation(5, 9);
  map->addObservation(5, 3);
  // There is no expectation here because a failed check kills the process: returning is the pass.
  search->checkConsistency(*map);
}

TEST(MapSearchDeathTest, ConsistencyStopsAtABrokenRule) {
  const auto search = slam::MapSearch::create();
  // Re-adding key frame 1 empties its list while map point 7's observer set still names it.
  auto unlisted = mapOf({{1, {7}}});
  unlisted->addKeyFrame(1);
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr,
  // so the test program outlives the abort.
  EXPECT_DEATH(search->checkConsistency(*unlisted), "Quillmere ERROR: .*src/slam/map_search");

  auto detachedPending = mapOf({{1, {}}});
  detachedPending->beginKeyFrame(2);
  EXPECT_DEATH(search->checkConsistency(*detachedPending),
               "Quillmere ERROR: .*src/slam/map_search");

  auto gap = mapOf({{1, {}}, {2, {}}, {3, {}}});
  // Links 3 directly to 1 and skips 2, although `previous` has to name the next lower id.
  gap->keyFrame(3, false).previous = &gap->keyFrame(1, false);
  EXPECT_DEATH(search->checkConsistency(*gap), "Quillmere ERROR: .*src/slam/map_search");

  auto younger = mapOf({{1, {}}, {2, {}}});
  // Key frame 2 keeps the default time 0.0 and so is older than its predecessor at 2.0.
  younger->keyFrame(1, false).time = 2.0;
  EXPECT_DEATH(search->checkConsistency(*younger), "Quillmere ERROR: .*src/slam/map_search");
}

}  // namespace
