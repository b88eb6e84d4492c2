/*
 * Tests how key frames are split into groups and how groups that are not neighbours are registered
 * against each other. A run merges the clouds of each group, passes pairs of groups to an ICP
 * under the ids of their first key frames, and keeps successful registrations as key frame links.
 * Stub ICPs, handed in through a factory, separate the choice of pairs and the upkeep of links
 * from the quality of a registration. The room tests then use the real ICP on simulated depth
 * clouds and look at the poses and the outcome of the run.
 */
#include "slam/multiway_registration.hpp"

#include "codegen/slam_icp_parameters.hpp"
#include "slam/icp.hpp"
#include "slam/map.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "tracker/point_cloud.hpp"

#include "support/default_parameters.hpp"
#include "support/depth_sensor.hpp"
#include "support/point_cloud_map.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace slam {
namespace {

// Returns the group sizes and checks on the way that the groups, read one after another, hold the
// ids 1, 2, 3 and so on without gap or repeat. It therefore suits only maps numbered from 1, as
// lineMap makes them.
std::vector<std::size_t> groupSizes(const Map& map, std::size_t groupSize) {
  std::vector<std::size_t> sizes;
  std::int32_t expectedId = 1;
  for (const auto& group : groupKeyFrames(map, groupSize)) {
    sizes.push_back(group.size());
    // EXPECT_EQ evaluates its arguments once, so the increment counts one step per key frame.
    for (const KeyFrame* keyFrame : group) EXPECT_EQ(keyFrame->id, expectedId++);
  }
  return sizes;
}

std::shared_ptr<tracker::PointCloud> smallCloud() {
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 1)};
  cloud->normals = {Eigen::Vector3f::UnitZ(), Eigen::Vector3f::UnitZ()};
  // The mean of the two points, with y = (0 + 1) / 2; it is set by hand to agree with them.
  cloud->center = Eigen::Vector3f(0, 0.5f, 1);
  return cloud;
}

// Key frames 1..count a step apart along x, each with a small cloud, chained by exact VIO
// constraints unless `chained` is false.
std::unique_ptr<Map> lineMap(int count, bool chained = true) {
  auto map = Map::create();
  for (int id = 1; id <= count; ++id) {
    // No key frame is turned, so with 0.05 between neighbours the earlier one lies at x = -0.05
    // seen from the later. Poses and constraints then agree exactly and leave nothing to correct.
    const util::RigidPose pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.05 * id, 0, 0), Eigen::Quaterniond::Identity());
    const util::RigidPose laterFromEarlier = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(-0.05, 0, 0), Eigen::Quaterniond::Identity());
    // A previous id of 0 means none. Key frame 1 gets it from id - 1, and in an unchained map
    // every key frame gets it.
    support::addCloudKeyFrame(
        *map, id, id, pose, smallCloud(), chained ? id - 1 : 0, laterFromEarlier);
  }
  return map;
}

TEST(GroupKeyFrames, LastGroupTakesRemainder) {
  struct Case {
    int keyFrames;
    std::size_t groupSize;
    std::vector<std::size_t> sizes;
  };
  // 25 key frames in tens leave 5 over, which join the second group to make 15. With 19, the 9
  // left over are too few for a group of their own, so one group takes all. Fewer key frames than
  // the group size still form a group, but an empty map forms none.
  const Case cases[] = {{25, 10, {10, 15}},
                        {19, 10, {19}},
                        {30, 10, {10, 10, 10}},
                        {5, 10, {5}},
                        {0, 10, {}},
                        {3, 1, {1, 1, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFrames);
    EXPECT_EQ(groupSizes(*lineMap(c.keyFrames), c.groupSize), c.sizes);
  }
}

// An ICP for multiway registration alone: the refinements the SLAM step asks for all fail.
class GroupIcp : public ICP {
 public:
  Result refineVioTransform(const Map&, const KeyFrame&, const KeyFrame&) override {
    return Result();
  }
  Result refineLoopClosureTransform(const Map&,
                                    const KeyFrame&,
                                    const KeyFrame&,
                                    const util::RigidPose&) override {
    return Result();
  }
  // The reference to a pointer could hand a key frame back to the caller; it is left as it came.
  Result proximityDetection(const Map&, const KeyFrame*&, const KeyFrame&) override {
    return Result();
  }
};

// Records the pairs it is asked to register and refuses them all.
class RecordingIcp final : public GroupIcp {
 public:
  // Keeps a reference, so the vector must outlive this ICP; the test reads the pairs from it after
  // the run.
  explicit RecordingIcp(std::vector<std::pair<int, int>>& pairs) : pairs_(pairs) {}
  Result compute(
      const KeyFrame& a, const KeyFrame& b, const PoseUncertainty&, bool, float, float) override {
    pairs_.emplace_back(a.id, b.id);
    // Ten key frames with two points each give the 20.
    EXPECT_EQ(b.pointCloud->points.size(), 20u);  // the group's clouds, merged
    return Result();
  }

 private:
  std::vector<std::pair<int, int>>& pairs_;
};

TEST(MultiwayRegistration, RegistersOnlyNonNeighbouringGroupsWithUncertainty) {
  struct Case {
    const char* name;
    bool chained;
    std::vector<std::pair<int, int>> pairs;
    const char* warning;
  };
  // Thirty key frames form groups starting at 1, 11 and 21. The pairs 1 with 11 and 11 with 21 are
  // neighbours, which leaves 1 with 21. In the unchained map that pair has no uncertainty, so it
  // is skipped with a warning before the ICP sees it.
  const Case cases[] = {
      {"three groups", true, {{1, 21}}, ""},
      {"no constraint to take an uncertainty from",
       false,
       {},
       "Quillmere WARN: no multiway uncertainty available for key frames 1 and 21, pair "
       "skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the registration and so destroyed after it, since the ICP made by the
    // factory refers to this vector.
    std::vector<std::pair<int, int>> pairs;
    const auto multiway = MultiwayRegistration::create(
        support::defaultPart<odometry::SlamMapParameters>(),
        support::defaultPart<odometry::SlamIcpParameters>(),
        support::defaultPart<odometry::SlamLoopClosureParameters>(),
        support::defaultPart<odometry::SlamOptimizerParameters>(),
        support::defaultPart<odometry::SlamLandmarkParameters>(),
        slam::NoiseParameters::defaults(),
        [&](MapSearch*) { return std::make_unique<RecordingIcp>(pairs); });
    auto map = lineMap(30, c.chained);
    // Starts after the map is built, so the text compared is what the run alone prints, and for
    // the chained map that must be nothing.
    testing::internal::CaptureStderr();
    // False in both cases: the ICP refuses the only pair, or the pair never gets that far.
    EXPECT_FALSE(multiway->run(*map));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(pairs, c.pairs);
  }
}

// Registers every pair as the map poses place it, with the uncertainty it is given.
class AgreeingIcp final : public GroupIcp {
 public:
  Result compute(const KeyFrame& a,
                 const KeyFrame& b,
                 const PoseUncertainty& uncertainty,
                 bool,
                 float,
                 float) override {
    Result result;
    result.success = true;
    // The pose of b seen from a, taken from the map itself, so these registrations ask for no
    // movement and the test can look at the links alone.
    result.relativePose = a.pose.inverse() * b.pose;
    result.uncertainty = uncertainty;
    return result;
  }
};

// Lists every link as the key frame it is stored under and the one it leads to. The test compares
// the list as it stands, so it relies on the map giving ids in ascending order.
std::vector<std::pair<int, int>> linkedPairs(const Map& map) {
  std::vector<std::pair<int, int>> pairs;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (const auto& [other, link] : map.keyFrameLinks(id)) pairs.emplace_back(id, other);
  }
  return pairs;
}

// A full map drops its oldest key frames, so the next run's groups begin at other key frames: the
// map then holds that run's registrations, not a pile of earlier ones nobody refreshes. A
// loop-closure link stays as it was.
TEST(MultiwayRegistration, MapHoldsTheLatestRunsRegistrations) {
  const auto multiway =
      MultiwayRegistration::create(support::defaultPart<odometry::SlamMapParameters>(),
                                   support::defaultPart<odometry::SlamIcpParameters>(),
                                   support::defaultPart<odometry::SlamLoopClosureParameters>(),
                                   support::defaultPart<odometry::SlamOptimizerParameters>(),
                                   support::defaultPart<odometry::SlamLandmarkParameters>(),
                                   slam::NoiseParameters::defaults(),
                                   [](MapSearch*) { return std::make_unique<AgreeingIcp>(); });
  // The groups start at 1, 11, 21 and 31, the last with eleven key frames. The pairs that are not
  // neighbours are 1 with 21, 1 with 31 and 11 with 31, and their links are stored under the later
  // key frame.
  auto map = lineMap(41);
  // Neither 38 nor 4 starts a group in either run, so this link cannot be mistaken for a
  // registration of the runs.
  KeyFrameLink& loop = map->addKeyFrameLink(38, 4);
  loop.relativePose = map->keyFrame(4, false).pose.inverse() * map->keyFrame(38, false).pose;
  loop.uncertainty = map->vioConstraint(37, 38).uncertainty;
  // A copy, because a reference would show the values after the runs and the comparison at the end
  // would prove nothing.
  const KeyFrameLink loopBefore = loop;

  ASSERT_TRUE(multiway->run(*map));
  EXPECT_EQ(linkedPairs(*map),
            (std::vector<std::pair<int, int>>{{21, 1}, {31, 1}, {31, 11}, {38, 4}}));

  // The 40 key frames left are grouped from 2, so the starts move to 2, 12, 22 and 32. Links of
  // the first run that were not removed would show up in the list beside the three new ones.
  map->removeKeyFrame(1, false);
  ASSERT_TRUE(multiway->run(*map));
  EXPECT_EQ(linkedPairs(*map),
            (std::vector<std::pair<int, int>>{{22, 2}, {32, 2}, {32, 12}, {38, 4}}));
  // The list above shows a single link under 38, so begin() is the one to 4.
  const KeyFrameLink& loopAfter = map->keyFrameLinks(38).begin()->second;
  EXPECT_EQ(loopAfter.relativePose, loopBefore.relativePose);
  EXPECT_EQ(loopAfter.uncertainty, loopBefore.uncertainty);
}

// Two laps of a circle in the simulator's room with a depth camera looking outwards.
class MultiwayRoomTest : public testing::Test {
 protected:
  // With 18 degrees from one key frame to the next, id and id + 20 share a true pose: the second
  // lap sees again what the first saw, which gives distant groups something to match.
  static constexpr int kPerLap = 20;

  static util::RigidPose truePose(int id) {
    const double angle = 2.0 * M_PI * (id - 1) / kPerLap;
    return support::lookingPose(
        {0.6 * std::cos(angle), 0.6 * std::sin(angle), 1.5}, angle + 0.3, 0.25);
  }

  // Key frames 1..count at `drifted` map poses: the odometry's steps carry a bias of `yawDeg`
  // and `step` per key frame; clouds are cast at the true poses.
  static std::unique_ptr<Map> twoLapMap(int count, double yawDeg, double step) {
    static const Eigen::AlignedBox3d room = support::simulatorRoom();
    auto map = Map::create();
    // The first map pose is exact; drift sets in with key frame 2.
    util::RigidPose pose = truePose(1);
    for (int id = 1; id <= count; ++id) {
      util::RigidPose laterFromEarlier;
      if (id > 1) {
        const util::RigidPose trueStep = truePose(id - 1).inverse() * truePose(id);
        // The bias turns about the camera's y axis, which points down.
        const util::RigidPose bias = util::RigidPose::fromPositionAndOrientation(
            {step, 0.0, 0.0},
            Eigen::Quaterniond(Eigen::AngleAxisd(yawDeg * M_PI / 180.0, Eigen::Vector3d::UnitY())));
        // The bias is applied to each step, and the steps are multiplied up, so the error grows
        // along the map while the clouds stay true to the room.
        const util::RigidPose drifted = trueStep * bias;
        pose = pose * drifted;
        // The constraint holds the drifted step, so the odometry agrees with the wrong poses and
        // only registrations between groups can reveal the error.
        laterFromEarlier = drifted.inverse();
      }
      support::DepthSensorSettings settings;
      settings.width = 60;
      settings.height = 45;
      // Seeding with the id gives each key frame its own random sequence, yet the same one in
      // every test run.
      settings.seed = static_cast<std::uint64_t>(id);
      support::addCloudKeyFrame(*map,
                                id,
                                id,
                                pose,
                                std::make_shared<tracker::PointCloud>(
                                    support::castDepthCloud(room, truePose(id), settings)),
                                id - 1,
                                laterFromEarlier);
    }
    return map;
  }

  // Needs at least one key frame: an empty map would divide zero by zero and give NaN.
  static double meanPositionError(const Map& map) {
    double sum = 0.0;
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      sum += support::positionError(keyFrame.pose, truePose(id));
    }
    return sum / static_cast<double>(map.keyFrameCount());
  }
};

TEST_F(MultiwayRoomTest, DriftedTwoLapMapEndsWithLessDrift) {
  odometry::SlamIcpParameters icp;
  // Leaves room for groups that start well apart: the mean error is 6.4 cm, and drift grows along
  // the map.
  icp.icpMaxCorrespondenceDistance = 0.3f;
  // Over 39 steps a bias of 0.3 degrees can add up to 11.7 degrees of turn.
  auto map = twoLapMap(2 * kPerLap, 0.3, 0.004);  // 6.4 cm mean error
  const double before = meanPositionError(*map);
  const auto multiway =
      MultiwayRegistration::create(support::defaultPart<odometry::SlamMapParameters>(),
                                   icp,
                                   support::defaultPart<odometry::SlamLoopClosureParameters>(),
                                   support::defaultPart<odometry::SlamOptimizerParameters>(),
                                   support::defaultPart<odometry::SlamLandmarkParameters>(),
                                   slam::NoiseParameters::defaults());
  ASSERT_TRUE(multiway->run(*map));
  const double after = meanPositionError(*map);
  // At least half the mean error has to go, here from 6.4 cm to under 3.2 cm.
  EXPECT_LT(after, 0.5 * before) << before << " m before";
  EXPECT_EQ(map->keyFrame(1, false).pose, truePose(1));  // the gauge stays
}

// The first key frames of the groups stay while their groups change: the second run must
// register what the groups hold now, not clouds prepared in the first.
TEST_F(MultiwayRoomTest, SecondRunUsesChangedGroupClouds) {
  // Without bias the map poses match the true ones. Thirty key frames leave one pair to register,
  // the groups starting at 1 and 21, so the result of a run hangs on that pair alone.
  auto map = twoLapMap(30, 0.0, 0.0);
  const auto multiway =
      MultiwayRegistration::create(support::defaultPart<odometry::SlamMapParameters>(),
                                   support::defaultPart<odometry::SlamIcpParameters>(),
                                   support::defaultPart<odometry::SlamLoopClosureParameters>(),
                                   support::defaultPart<odometry::SlamOptimizerParameters>(),
                                   support::defaultPart<odometry::SlamLandmarkParameters>(),
                                   slam::NoiseParameters::defaults());
  ASSERT_TRUE(multiway->run(*map));
  // The sides and the top are about 1000 away from the camera at height 1.5, so the floor at z = 0
  // is the surface that counts.
  const Eigen::AlignedBox3d floor(Eigen::Vector3d(-1000.0, -1000.0, 0.0),
                                  Eigen::Vector3d(1000.0, 1000.0, 1000.0));
  // These ten are the whole last group. Ids and poses stay as they were, so a merged cloud
  // remembered under key frame 21 would still show the room, and the second run would succeed
  // again.
  for (int id = 21; id <= 30; ++id) {
    KeyFrame& keyFrame = map->keyFrame(id, false);
    keyFrame.pointCloud = std::make_shared<tracker::PointCloud>(
        support::castDepthCloud(floor, truePose(id), support::DepthSensorSettings()));
  }
  EXPECT_FALSE(multiway->run(*map));  // a floor leaves the translation free
}

}  // namespace
}  // namespace slam
