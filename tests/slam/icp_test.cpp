/*
 * Checks ICP in the SLAM code, from preparing and caching key frame clouds and merging neighbours
 * into local maps up to full registrations that yield a relative pose. The small cases use
 * one-point clouds and chains of key frames, where the expected result can be written down
 * exactly. The larger ones cast depth clouds inside a box from known poses, start the registration
 * from a disturbed pose and compare the outcome with the true one. Tests that count points or
 * compare coordinates switch voxel sampling off through unsampledParameters().
 */
#include "slam/icp.hpp"

#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "slam/icp_local_maps.hpp"
#include "slam/icp_registration.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "tracker/point_cloud.hpp"

#include "support/default_parameters.hpp"
#include "support/depth_sensor.hpp"
#include "support/point_cloud_map.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace slam {
namespace {

using registration::DataPoints;

std::shared_ptr<tracker::PointCloud> onePoint(
    const Eigen::Vector3f& point = Eigen::Vector3f::Zero()) {
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = {point};
  // A normal is supplied because a point-to-plane registration turns a cloud without normals into
  // an empty one.
  cloud->normals = {Eigen::Vector3f::UnitZ()};
  cloud->center = point;
  return cloud;
}

// A chain of key frames 1..count, each carrying one point at its origin, with exact VIO
// constraints; poses turn and climb so that a composition in the wrong order shows.
std::unique_ptr<Map> pointChain(int count) {
  auto map = Map::create();
  for (int id = 1; id <= count; ++id) {
    // Key frame 2, for example, stands at (2, 0.4, 0.1) and is turned by 0.4 rad about the tilted
    // axis.
    const util::RigidPose pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(id, 0.1 * id * id, 0.05 * id),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * id, Eigen::Vector3d(0.1, 0.2, 1).normalized())));
    // Takes coordinates of key frame id - 1 into those of key frame id. It reads the earlier pose
    // from the map, so key frames must be added in ascending order; the first has no predecessor
    // and gets the identity.
    const util::RigidPose laterFromEarlier =
        id > 1 ? pose.inverse() * map->keyFrame(id - 1, false).pose : util::RigidPose();
    support::addCloudKeyFrame(*map, id, id, pose, onePoint(), id - 1, laterFromEarlier);
  }
  return map;
}

// Which key frames' points a cloud in map coordinates holds.
std::vector<int> keyFramesIn(const DataPoints& cloud, const Map& map) {
  // Each key frame's only point lies at its own origin, so in map coordinates it falls on the key
  // frame's position. The ids come in the order of map.keyFrames(), and callers compare them with
  // ascending ranges.
  std::vector<int> ids;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      if ((cloud.coordinates().col(i).cast<double>() - keyFrame.pose.position).norm() < 1e-4) {
        ids.push_back(id);
        break;
      }
    }
  }
  // The list of ids alone would hide a stray or repeated point: either makes the cloud larger than
  // the list, and this comparison then fails.
  EXPECT_EQ(static_cast<Eigen::Index>(ids.size()), cloud.size()) << "points at no key frame";
  return ids;
}

// Both ends are included, so range(15, 15) holds the single id 15.
std::vector<int> range(int first, int last) {
  std::vector<int> ids;
  for (int id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

odometry::SlamIcpParameters unsampledParameters() {
  odometry::SlamIcpParameters parameters;
  // Size 0 turns the sampling off, so a cloud of 100 points stays at 100 and coordinates are not
  // averaged.
  parameters.icpVoxelSize = 0.0f;
  return parameters;
}

TEST(IcpLocalMaps, MergeNeighboursAlongChainInMapCoordinates) {
  const odometry::SlamIcpParameters parameters = unsampledParameters();
  const auto icp =
      IcpRegistration::create(parameters, support::defaultPart<odometry::SlamMapParameters>());
  const auto search = MapSearch::create();
  auto map = pointChain(20);
  auto preceding = [&](int id, int count) {
    const KeyFrame& keyFrame = map->keyFrame(id, false);
    return keyFramesIn(precedingLocalMap(*icp, keyFrame, keyFrame.pose, count, *map), *map);
  };
  auto around = [&](int id, int count) {
    const KeyFrame& keyFrame = map->keyFrame(id, false);
    return keyFramesIn(localMap(*icp, *search, keyFrame, keyFrame.pose, *map, count), *map);
  };
  // The count includes the key frame itself: 10 from key frame 15 reaches back to 6. A count of 0
  // still yields that key frame, just as 1 does.
  EXPECT_EQ(preceding(15, 10), range(6, 15));
  EXPECT_EQ(preceding(15, 1), range(15, 15));
  EXPECT_EQ(preceding(15, 0), range(15, 15));
  EXPECT_EQ(preceding(3, 10), range(1, 3));  // the chain ends
  // Here the count is shared between the two sides and the key frame comes on top: 10 gives five
  // earlier, five later and key frame 10, eleven in all. A count of 9 gives the same because its
  // half is rounded up.
  EXPECT_EQ(around(10, 10), range(5, 15));
  EXPECT_EQ(around(10, 9), range(5, 15));
  // The later side runs out at key frame 20, and the earlier side is not extended to make up for
  // it: it still stops five back, at 13.
  EXPECT_EQ(around(18, 10), range(13, 20));

  // A missing constraint ends a walk, also when key frames beyond it have theirs.
  map->removeVioConstraint(12, 13);
  map->removeVioConstraint(7, 8);
  // From 10 the walk now stops at 8 and at 12, and from 15 it goes back no further than 13.
  EXPECT_EQ(around(10, 10), range(8, 12));
  EXPECT_EQ(preceding(15, 10), range(13, 15));
}

TEST(IcpRegistration, CacheKeepsLargestIdsAndNeverRefreshes) {
  const odometry::SlamIcpParameters parameters = unsampledParameters();
  odometry::SlamMapParameters map;
  // With room for a single cloud, inserting the second one forces an eviction at once.
  map.maxMapSize = 1;
  const auto icp = IcpRegistration::create(parameters, map);
  KeyFrame seven;
  seven.id = 7;
  seven.pointCloud = onePoint({1, 0, 0});
  KeyFrame five;
  five.id = 5;
  five.pointCloud = onePoint({2, 0, 0});
  const util::RigidPose identity;
  icp->keyFrameCloud(seven, identity);
  icp->keyFrameCloud(five, identity);  // inserted, then evicted as the smallest id
  // Both key frames now carry other points, so the x coordinate tells a cached cloud from a new
  // one: 1 for key frame 7 is the old cloud, while 4 for key frame 5 was prepared again after its
  // eviction.
  seven.pointCloud = onePoint({3, 0, 0});
  five.pointCloud = onePoint({4, 0, 0});
  EXPECT_EQ(icp->keyFrameCloud(seven, identity).coordinates()(0, 0), 1.0f);
  EXPECT_EQ(icp->keyFrameCloud(five, identity).coordinates()(0, 0), 4.0f);
}

TEST(IcpRegistration, PoseWithinIdentityToleranceLeavesCloudUntouched) {
  const odometry::SlamIcpParameters parameters = unsampledParameters();
  const auto icp =
      IcpRegistration::create(parameters, support::defaultPart<odometry::SlamMapParameters>());
  KeyFrame keyFrame;
  keyFrame.id = 1;
  keyFrame.pointCloud = onePoint({1.0f, 2.0f, 3.0f});
  util::RigidPose nearIdentity;
  // An offset this small cannot change a float coordinate near 1, so the coordinates alone would
  // not show how it was treated; the captured stderr also has to stay empty.
  nearIdentity.position.x() = 1e-13;
  testing::internal::CaptureStderr();
  const DataPoints untouched = icp->keyFrameCloud(keyFrame, nearIdentity);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(untouched.coordinates().col(0), Eigen::Vector3f(1.0f, 2.0f, 3.0f));
  util::RigidPose moved;
  moved.position.x() = 0.5;
  // The same key frame is asked for again with another pose: 1.0 + 0.5 = 1.5 shows that the pose
  // is applied to this call too and is not fixed by the first one.
  EXPECT_EQ(icp->keyFrameCloud(keyFrame, moved).coordinates()(0, 0), 1.5f);
}

// A ratio equal to its minimum passes, while NaN fails even against a minimum of 0. A check
// written as "reject when covariance < minimum" would let NaN through, because that comparison is
// false for NaN.
TEST(IcpRegistration, AcceptsRatiosEqualToMinimumsAndNeverNaN) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    float overlap, minOverlap, covariance, minCovariance;
    bool accepted;
  };
  const Case cases[] = {
      {"both above", 0.6f, 0.3f, 0.5f, 0.1f, true},
      {"both equal", 0.3f, 0.3f, 0.1f, 0.1f, true},
      {"overlap below", 0.29f, 0.3f, 0.5f, 0.1f, false},
      {"covariance below", 0.6f, 0.3f, 0.09f, 0.1f, false},
      {"covariance NaN", 0.6f, 0.3f, nan, 0.1f, false},
      {"covariance NaN, minimum 0", 0.6f, 0.3f, nan, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationAccepted(c.overlap, c.minOverlap, c.covariance, c.minCovariance),
              c.accepted);
  }
}

TEST(IcpRegistration, FourDofWithoutPointToPlaneWarnsEveryTime) {
  odometry::SlamIcpParameters parameters = unsampledParameters();
  parameters.icpPointToPlane = false;
  const auto icp =
      IcpRegistration::create(parameters, support::defaultPart<odometry::SlamMapParameters>());
  const DataPoints empty;
  util::RigidPose correction;
  testing::internal::CaptureStderr();
  // Empty clouds are enough, as only the message matters. The first two calls ask for 4 DoF and
  // must each warn; the third does not ask for it and stays silent, so three runs give two
  // warnings.
  icp->run(empty, empty, correction, true, "test", 0.0f, 0.0f);
  icp->run(empty, empty, correction, true, "test", 0.0f, 0.0f);
  icp->run(empty, empty, correction, false, "test", 0.0f, 0.0f);
  const std::string warning =
      "Quillmere WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
}

// Normals are needed and the cloud brought none: it registers with no points.
TEST(IcpRegistration, CloudsWithoutNormalsWhereNeededAreEmpty) {
  tracker::PointCloud cloud;
  cloud.points = {Eigen::Vector3f::Zero()};
  odometry::SlamIcpParameters pointToPlane = unsampledParameters();
  EXPECT_EQ(
      IcpRegistration::create(pointToPlane, support::defaultPart<odometry::SlamMapParameters>())
          ->preparePointCloud(cloud)
          .size(),
      0);
  odometry::SlamIcpParameters angle = unsampledParameters();
  // Point to point still needs normals as long as the correspondence angle is limited, so the
  // cloud comes out empty here as well. Setting that angle to 0 below removes the last use of
  // normals, and the point is kept.
  angle.icpPointToPlane = false;
  EXPECT_EQ(IcpRegistration::create(angle, support::defaultPart<odometry::SlamMapParameters>())
                ->preparePointCloud(cloud)
                .size(),
            0);
  angle.icpMaxCorrespondenceAngle = 0.0f;
  EXPECT_EQ(IcpRegistration::create(angle, support::defaultPart<odometry::SlamMapParameters>())
                ->preparePointCloud(cloud)
                .size(),
            1);
}

TEST(IcpRegistration, ComputedNormalsOnlyForCloudsWithout) {
  odometry::SlamIcpParameters parameters = unsampledParameters();
  parameters.icpComputeNormals = true;
  const auto icp =
      IcpRegistration::create(parameters, support::defaultPart<odometry::SlamMapParameters>());
  tracker::PointCloud cloud;
  // A flat grid of 10 by 10 points, 0.02 apart at z = 2, has its normal along z. Of the two
  // possible directions the estimate must take -z, back towards the origin.
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) cloud.points.emplace_back(0.02f * i, 0.02f * j, 2.0f);
  }
  cloud.points.emplace_back(5.0f, 5.0f, 5.0f);  // alone: no normal, dropped
  const DataPoints estimated = icp->preparePointCloud(cloud);
  ASSERT_EQ(estimated.size(), 100);
  EXPECT_NEAR(estimated.descriptor("normals")(2, 0), -1.0f, 1e-5f);  // facing the sensor
  // One normal per point is assigned, including the lone point. Normals that come with the cloud
  // are kept as they are, so x stays x and nothing is dropped: 101 points instead of 100.
  cloud.normals.assign(cloud.points.size(), Eigen::Vector3f::UnitX());
  const DataPoints kept = icp->preparePointCloud(cloud);
  ASSERT_EQ(kept.size(), 101);
  EXPECT_EQ(kept.descriptor("normals").col(0), Eigen::Vector3f::UnitX());
}

TEST(IcpRegistration, RefusedSettingNamesItsKey) {
  odometry::SlamIcpParameters parameters;
  // The value must be refused when the registration is created, before any cloud is seen, and the
  // message must contain the name of the setting so that the user can find it.
  parameters.icpOutlierRatio = 1.5f;
  try {
    IcpRegistration::create(parameters, support::defaultPart<odometry::SlamMapParameters>());
    // Reached only if create() does not throw; an exception of a type not derived from
    // std::runtime_error would pass the handler and fail the test as well.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("icpOutlierRatio"), std::string::npos) << error.what();
  }
}

// Depth clouds of the simulator's room, one key frame seeing it from two poses.
class IcpRoomTest : public testing::Test {
 protected:
  // The box is built on first use and shared by the tests. It is returned by reference so that a
  // table of cases can hold its address.
  static const Eigen::AlignedBox3d& room() {
    static const Eigen::AlignedBox3d box = support::simulatorRoom();
    return box;
  }

  // Callers give the clouds of one pair different seeds, so that the two do not share the same
  // random sequence.
  static std::shared_ptr<tracker::PointCloud> cast(const Eigen::AlignedBox3d& box,
                                                   const util::RigidPose& pose,
                                                   int width,
                                                   int height,
                                                   std::uint64_t seed) {
    support::DepthSensorSettings settings;
    settings.width = width;
    settings.height = height;
    settings.seed = seed;
    return std::make_shared<tracker::PointCloud>(support::castDepthCloud(box, pose, settings));
  }
};

TEST_F(IcpRoomTest, ComputeRecoversOffsetPose) {
  odometry::SlamIcpParameters parameters = unsampledParameters();
  // The start is about 0.2 m off, so points must be allowed to find partners across more than that
  // distance.
  parameters.icpMaxCorrespondenceDistance = 0.5f;
  const util::RigidPose poseA = support::lookingPose({-0.5, -0.5, 1.4}, 0.7, 0.25);
  const util::RigidPose poseB = support::lookingPose({0.0, -0.2, 1.5}, 0.85, 0.2);
  struct Case {
    const char* name;
    int width, height;
  };
  // The names are the number of rays: 100 x 100 is 10,000 and 250 x 200 is 50,000.
  for (const Case& c : {Case{"10k", 100, 100}, Case{"50k", 250, 200}}) {
    SCOPED_TRACE(c.name);
    const auto search = MapSearch::create();
    const auto icp = ICP::create(parameters,
                                 support::defaultPart<odometry::SlamLoopClosureParameters>(),
                                 support::defaultPart<odometry::SlamMapParameters>(),
                                 search.get());
    KeyFrame a;
    a.id = 1;
    a.pose = poseA;
    a.pointCloud = cast(room(), poseA, c.width, c.height, 1);
    KeyFrame b;
    b.id = 2;
    b.pose = support::perturbed(poseB, 5.0, {0.12, -0.1, 0.12});  // 0.2 m, 5 degrees
    // The cloud is cast from the true pose while b.pose is the disturbed one; the registration has
    // to find that difference.
    b.pointCloud = cast(room(), poseB, c.width, c.height, 2);
    const PoseUncertainty uncertainty = PoseUncertainty::Constant(0.5f);
    const ICP::Result result = icp->compute(a, b, uncertainty, false, 0.3f, 0.1f);
    ASSERT_TRUE(result.success);
    const util::RigidPose truth = poseA.inverse() * poseB;
    EXPECT_LE(support::positionError(result.relativePose, truth), 0.005);
    EXPECT_LE(support::angleErrorDeg(result.relativePose, truth), 0.2);
    // The uncertainty passed in comes back unchanged, not replaced by an estimate.
    EXPECT_EQ(result.uncertainty, uncertainty);
    // The initial pose in the result must remain the guess made from the disturbed pose, not the
    // refined one. Both relative poses take coordinates of b into those of a.
    EXPECT_LT(support::positionError(result.initialRelativePose, poseA.inverse() * b.pose), 1e-12);
  }
}

// Without an end wall a corridor leaves the translation along it free, a floor two directions:
// the covariance of the translation is then undefined and no minimum lets it pass.
TEST_F(IcpRoomTest, CorridorAndPlaneFailOnCovariance) {
  const odometry::SlamIcpParameters parameters = unsampledParameters();
  // The box is closed, but its ends lie 1000 m away along y, which stands for a corridor without
  // end walls.
  const Eigen::AlignedBox3d corridor(Eigen::Vector3d(-1.0, -1000.0, 0.0),
                                     Eigen::Vector3d(1.0, 1000.0, 2.5));
  const Eigen::AlignedBox3d floor(Eigen::Vector3d(-1000.0, -1000.0, 0.0),
                                  Eigen::Vector3d(1000.0, 1000.0, 1000.0));
  struct Case {
    const char* name;
    const Eigen::AlignedBox3d* box;
    util::RigidPose pose;
    bool success;
  };
  const Case cases[] = {
      {"room", &room(), support::lookingPose({0.0, 0.0, 1.5}, 0.7, 0.2), true},
      {"corridor", &corridor, support::lookingPose({0.0, 0.0, 1.2}, M_PI / 2, 0.1), false},
      {"floor", &floor, support::lookingPose({0.0, 0.0, 1.5}, 0.0, 0.8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Against a minimum of 0 a ratio that was merely small would still pass, so a failure there
    // points to an undefined ratio, the NaN that registrationAccepted refuses.
    for (const float minCovarianceRatio : {0.1f, 0.0f}) {
      const auto search = MapSearch::create();
      const auto icp = ICP::create(parameters,
                                   support::defaultPart<odometry::SlamLoopClosureParameters>(),
                                   support::defaultPart<odometry::SlamMapParameters>(),
                                   search.get());
      KeyFrame a;
      a.id = 1;
      a.pose = c.pose;
      a.pointCloud = cast(*c.box, c.pose, 60, 60, 3);
      KeyFrame b = a;
      b.id = 2;
      // Both clouds are cast from the same pose, so the true relative pose is the identity and
      // only about 2 cm and half a degree have to be corrected. A failure thus comes from the
      // shape of the box, not from a poor start.
      b.pose = support::perturbed(c.pose, 0.5, {0.02, 0.01, 0.0});
      b.pointCloud = cast(*c.box, c.pose, 60, 60, 4);
      EXPECT_EQ(
          icp->compute(a, b, PoseUncertainty::Zero(), false, 0.3f, minCovarianceRatio).success,
          c.success);
    }
  }
}

TEST_F(IcpRoomTest, RefineVioTransformRecoversOdometryError) {
  const odometry::SlamIcpParameters parameters;  // 4 DoF, 0.1 m voxels, local maps of 10
  auto map = Map::create();
  std::vector<util::RigidPose> truth;
  for (int id = 1; id <= 6; ++id) {
    // The vector counts from 0 and the ids from 1, so key frame id has its true pose at truth[id -
    // 1]; key frame 6 is truth[5].
    truth.push_back(
        support::lookingPose({-1.0 + 0.25 * id, -0.5 + 0.1 * id, 1.5}, 0.5 + 0.08 * id, 0.2));
    const util::RigidPose laterFromEarlier =
        id > 1 ? truth[id - 1].inverse() * truth[id - 2] : util::RigidPose();
    support::addCloudKeyFrame(*map,
                              id,
                              id,
                              truth[id - 1],
                              cast(room(), truth[id - 1], 80, 60, static_cast<std::uint64_t>(id)),
                              id - 1,
                              laterFromEarlier);
  }
  // The odometry put the newest key frame 3 cm and 0.5 degrees off.
  KeyFrame& current = map->keyFrame(6, false);
  current.pose = support::perturbed(truth[5], 0.5, {0.02, -0.02, 0.01});
  // The constraint has to follow the disturbed pose. Left as it was, it would still hold the true
  // relative pose and hand the answer to the refinement.
  makeVioConstraint(map->vioConstraint(5, 6),
                    current.pose.inverse() * truth[4],
                    map->vioConstraint(5, 6).uncertainty);
  const auto search = MapSearch::create();
  const auto icp = ICP::create(parameters,
                               support::defaultPart<odometry::SlamLoopClosureParameters>(),
                               support::defaultPart<odometry::SlamMapParameters>(),
                               search.get());
  const ICP::Result result = icp->refineVioTransform(*map, map->keyFrame(5, false), current);
  ASSERT_TRUE(result.success);
  // This takes key frame 6 into key frame 5, the opposite direction to the VIO constraint set
  // above. The tolerance of 5 mm is well below the 3 cm put in.
  const util::RigidPose expected = truth[4].inverse() * truth[5];
  EXPECT_LE(support::positionError(result.relativePose, expected), 0.005);
  EXPECT_LE(support::angleErrorDeg(result.relativePose, expected), 0.1);
  EXPECT_EQ(result.uncertainty, map->vioConstraint(5, 6).uncertainty);

  // Without the pair's constraint there is nothing to refine.
  map->removeVioConstraint(5, 6);
  EXPECT_FALSE(icp->refineVioTransform(*map, map->keyFrame(5, false), current).success);
}

TEST(IcpProximityDetection, TimeRuleAgeThresholdAndTies) {
  odometry::SlamIcpParameters parameters = unsampledParameters();
  auto map = Map::create();
  for (int id = 1; id <= 40; ++id) {
    // Key frames 3 and 5 are both moved to a distance of exactly 1 from key frame 40 at (0, 10,
    // 0). The others stay on the x axis, at least 10 away, so the nearest place is a tie between
    // these two.
    Eigen::Vector3d position(id, 0.0, 0.0);
    if (id == 3) position = {1.0, 10.0, 0.0};
    if (id == 5) position = {-1.0, 10.0, 0.0};
    if (id == 40) position = {0.0, 10.0, 0.0};
    support::addCloudKeyFrame(
        *map,
        id,
        id,
        util::RigidPose::fromPositionAndOrientation(position, Eigen::Quaterniond::Identity()),
        onePoint(),
        id - 1,
        util::RigidPose());
  }
  const KeyFrame& current = map->keyFrame(40, false);
  // Its address marks a target that the call has not written to, which differs from null, the
  // answer of a search that found no candidate.
  const KeyFrame sentinel;
  struct Case {
    const char* name;
    double time;
    int ageThreshold;
    int targetId;  // 0: null, -1: untouched
  };
  // With a threshold of 30, key frames 3 and 5 are old enough and the tie goes to 3. With 39 even
  // key frame 1 is out: it is 40 - 1 = 39 behind, and an age equal to the threshold does not
  // suffice.
  const Case cases[] = {
      {"too soon", 4.9, 30, -1},
      {"tie to the smaller id", 40.0, 30, 3},
      {"every key frame too recent", 40.0, 39, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters.icpProximityDetectionKeyFrameAgeThreshold = c.ageThreshold;
    // Search and ICP are made anew for each case, so the changed threshold takes effect and
    // nothing carries over from the case before.
    const auto search = MapSearch::create();
    const auto icp = ICP::create(parameters,
                                 support::defaultPart<odometry::SlamLoopClosureParameters>(),
                                 support::defaultPart<odometry::SlamMapParameters>(),
                                 search.get());
    // Only this copy gets the time of the case; the key frame in the map keeps its own.
    KeyFrame timed = current;
    timed.time = c.time;
    const KeyFrame* target = &sentinel;
    EXPECT_FALSE(icp->proximityDetection(*map, target, timed).success);  // one point: too few
    if (c.targetId < 0) {
      EXPECT_EQ(target, &sentinel);
    } else if (c.targetId == 0) {
      EXPECT_EQ(target, nullptr);
    } else {
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(target->id, c.targetId);
    }
  }
}

}  // namespace
}  // namespace slam
