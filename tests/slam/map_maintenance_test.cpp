// Map-point merging, culling and turning the map to the odometry.

#include "codegen/slam_map_parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_point_culling.hpp"
#include "slam/map_point_merger.hpp"
#include "slam/map_search.hpp"
#include "tracker/binary_descriptor.hpp"

#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Ids = std::vector<std::int32_t>;
using testsupport::IsNearPose;

// Committed key frames 1..count chained by `previous`, without VIO constraints (so any of them
// can go).
std::unique_ptr<slam::Map> chainOf(std::int32_t count) {
  auto map = slam::Map::create();
  slam::KeyFrame* previous = nullptr;
  for (std::int32_t id = 1; id <= count; ++id) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.previous = previous;
    keyFrame.time = id;
    previous = &keyFrame;
  }
  return map;
}

void observe(slam::Map& map, std::int32_t keyFrameId, std::int32_t mapPointId, float depth) {
  if (!map.hasMapPoint(mapPointId, true)) map.addMapPoint(mapPointId);
  slam::Observation& observation = map.addObservation(keyFrameId, mapPointId);
  observation.depth = depth;
  observation.keyPoints = {{0, depth, -depth}};
}

void giveDescriptor(slam::Map& map, std::int32_t mapPointId) {
  map.addDescriptor32(mapPointId, tracker::BinaryDescriptor32());
}

Ids observersOf(slam::Map& map, std::int32_t mapPointId) {
  const slam::IdList& sorted = map.sortedObservers(mapPointId);
  return Ids(sorted.begin(), sorted.end());
}

TEST(MapPointMerger, MovesObservationsTheKeptPointLacks) {
  auto map = chainOf(2);
  observe(*map, 1, 5, 1.5f);
  observe(*map, 2, 5, 2.5f);
  observe(*map, 2, 9, 3.5f);
  const odometry::SlamMapParameters parameters;
  const auto merger = slam::MapPointMerger::create(parameters);
  merger->merge(*map, map->keyFrame(2, false), {{5, 9}});

  EXPECT_FALSE(map->hasMapPoint(5, true));
  EXPECT_EQ(observersOf(*map, 9), (Ids{1, 2}));
  EXPECT_EQ(map->observation(1, 9).depth, 1.5f);
  EXPECT_EQ(map->observation(1, 9).mapPointId, 9);
  EXPECT_EQ(map->observation(1, 9).keyPoints[0].x, 1.5f);
  EXPECT_EQ(map->observation(2, 9).depth, 3.5f);
  EXPECT_EQ(map->observedMapPointIds(1), Ids{9});
  EXPECT_EQ(map->observedMapPointIds(2), Ids{9});
  slam::MapSearch::create()->checkConsistency(*map);
}

// The loop-closure form: queryIdx goes, trainIdx stays; a pending point can be the one kept.
TEST(MapPointMerger, TakesMatchListsAndPendingKeptPoints) {
  auto map = chainOf(1);
  observe(*map, 1, 4, 1.0f);
  map->beginKeyFrame(2);
  map->setPreviousKeyFrame(2, 1);
  map->addPendingMapPoint(6);
  map->addObservation(2, 6);
  const odometry::SlamMapParameters parameters;
  const auto merger = slam::MapPointMerger::create(parameters);
  merger->merge(*map, *map->pendingKeyFrame(), std::vector<cv::DMatch>{cv::DMatch(4, 6, 0.0f)});
  EXPECT_FALSE(map->hasMapPoint(4, true));
  EXPECT_EQ(observersOf(*map, 6), (Ids{1, 2}));
}

// A point matched with itself (a relocalized key frame observing a committed point that is also
// a candidate) must survive; the empty list changes nothing.
TEST(MapPointMerger, LeavesSelfPairsAndEmptyListsAlone) {
  auto map = chainOf(2);
  observe(*map, 1, 5, 1.0f);
  observe(*map, 2, 5, 1.0f);
  const odometry::SlamMapParameters parameters;
  const auto merger = slam::MapPointMerger::create(parameters);
  merger->merge(*map, map->keyFrame(1, false), slam::MapPointMerger::IdPairs());
  merger->merge(*map, map->keyFrame(1, false), {{5, 5}});
  ASSERT_TRUE(map->hasMapPoint(5, false));
  EXPECT_EQ(observersOf(*map, 5), (Ids{1, 2}));
}

TEST(MapPointMerger, RefusesUnknownPoints) {
  auto map = chainOf(1);
  observe(*map, 1, 5, 1.0f);
  const odometry::SlamMapParameters parameters;
  const auto merger = slam::MapPointMerger::create(parameters);
  EXPECT_THROW(merger->merge(*map, map->keyFrame(1, false), {{7, 5}}), std::out_of_range);
}

// Point 1: seen by two key frames. 2: by this one alone, with a descriptor. 3: by this one alone,
// without descriptor: the only one to go.
TEST(MapPointCulling, RemovesOnlyUnsharedPointsWithoutDescriptors) {
  auto map = chainOf(2);
  observe(*map, 1, 1, 1.0f);
  observe(*map, 2, 1, 1.0f);
  observe(*map, 1, 2, 1.0f);
  giveDescriptor(*map, 2);
  observe(*map, 1, 3, 1.0f);
  const odometry::SlamMapParameters parameters;
  const auto culling = slam::MapPointCulling::create(parameters);
  culling->removeWeakMapPoints(*map, map->keyFrame(1, false));
  EXPECT_EQ(map->observedMapPointIds(1), (Ids{1, 2}));
  EXPECT_FALSE(map->hasMapPoint(3, true));
}

// With the default age 3, the fourth newest key frame is examined: its feature points with fewer
// than 2 observers go, its odometry points (no descriptors) stay.
TEST(MapPointCulling, CullsTheKeyFrameOfTheAgeAndBoundsTheMap) {
  struct Case {
    const char* name;
    std::int32_t keyFrames;
    std::uint32_t maxMapSize;
    bool removesKeyFrame;
    bool examinesFirst;
  };
  const Case cases[] = {
      {"too young", 3, 2, false, false},
      {"old enough", 4, 0, false, true},
      {"one over the size", 201, 200, true, false},
      {"at the size", 200, 200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::SlamMapParameters parameters;
    parameters.maxMapSize = c.maxMapSize;
    auto map = chainOf(c.keyFrames);
    observe(*map, 1, 100, 1.0f);  // feature point, one observer
    giveDescriptor(*map, 100);
    observe(*map, 1, 101, 1.0f);  // feature point, two observers
    observe(*map, 2, 101, 1.0f);
    giveDescriptor(*map, 101);
    observe(*map, 1, 102, 1.0f);  // odometry point
    // A feature point of the fourth newest key frame, when there is one.
    const std::int32_t examined = c.keyFrames - 3;
    if (examined >= 1) {
      observe(*map, examined, 200, 1.0f);
      giveDescriptor(*map, 200);
    }

    const auto culling = slam::MapPointCulling::create(parameters);
    EXPECT_EQ(culling->cull(*map), c.removesKeyFrame);
    EXPECT_EQ(map->keyFrameCount(),
              static_cast<std::size_t>(c.keyFrames - (c.removesKeyFrame ? 1 : 0)));
    // Key frame 1 takes the points only it sees along when it goes.
    EXPECT_EQ(map->hasMapPoint(100, false), !c.examinesFirst && !c.removesKeyFrame);
    EXPECT_TRUE(map->hasMapPoint(101, false));
    EXPECT_EQ(map->hasMapPoint(102, false), !c.removesKeyFrame);
    EXPECT_FALSE(map->hasMapPoint(200, false));
    if (c.removesKeyFrame) {
      EXPECT_EQ(map->findKeyFrame(1, false), nullptr);
      EXPECT_FALSE(culling->cull(*map));
    }
  }
}

TEST(MapPointCulling, RefusesANegativeAge) {
  odometry::SlamMapParameters parameters;
  parameters.mapPointCullingAgeKeyframes = -1;
  try {
    slam::MapPointCulling::create(parameters);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "mapPointCullingAgeKeyframes must be 0 or more, got -1");
  }
}

// A map of turned and moved key frames whose newest one's map orientation differs from its
// odometry orientation.
TEST(RotateMapToOdometry, TurnsTheMapAboutItsNewestKeyFrame) {
  auto map = chainOf(4);
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  const auto randomPose = [&] {
    return util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(normal(random), normal(random), normal(random)),
        Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random))
            .normalized());
  };
  std::vector<util::RigidPose> before;
  for (auto& [id, keyFrame] : map->keyFrames()) {
    keyFrame.pose = randomPose();
    keyFrame.vioPose = randomPose();
    before.push_back(keyFrame.pose);
  }
  for (std::int32_t id = 1; id <= 5; ++id) {
    observe(*map, 1, id, 1.0f);
    map->mapPoint(id, false).position = Eigen::Vector3d(normal(random), normal(random), 2.0);
  }
  const Eigen::Vector3d pointsApart =
      map->mapPoint(1, false).position - map->mapPoint(4, false).position;

  ASSERT_TRUE(slam::rotateMapToOdometry(*map));
  const slam::KeyFrame& newest = map->keyFrame(4, false);
  EXPECT_TRUE(newest.pose.rotationMatrix().isApprox(newest.vioPose.rotationMatrix(), 1e-12));
  // The outputs follow the newest key frame: it turns in place.
  EXPECT_TRUE(newest.pose.position.isApprox(before[3].position, 1e-12));
  // A rigid move: relative poses and distances stay.
  for (std::int32_t id = 2; id <= 4; ++id) {
    const util::RigidPose relative =
        map->keyFrame(1, false).pose.inverse() * map->keyFrame(id, false).pose;
    EXPECT_THAT(relative, IsNearPose(before[0].inverse() * before[id - 1], 1e-12));
  }
  EXPECT_NEAR((map->mapPoint(1, false).position - map->mapPoint(4, false).position).norm(),
              pointsApart.norm(),
              1e-12);

  // Agreeing orientations: nothing moves.
  const util::RigidPose settled = newest.pose;
  ASSERT_TRUE(slam::rotateMapToOdometry(*map));
  EXPECT_THAT(map->keyFrame(4, false).pose, IsNearPose(settled, 1e-12));

  EXPECT_FALSE(slam::rotateMapToOdometry(*slam::Map::create()));
}

}  // namespace
