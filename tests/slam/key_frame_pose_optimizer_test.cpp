// The key-frame pose optimizer's decisions around a stand-in solver that answers from a script,
// with the real problem builder.

#include "slam/key_frame_pose_optimizer.hpp"

#include "codegen/parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "tracker/binary_descriptor.hpp"

#include "stand_in_optimizer.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace {

using testing::ElementsAre;
using testsupport::IsNearPose;
using Entry = slam::OptimizationProblem::Entry;
using Entries = std::vector<Entry>;

constexpr std::int32_t kPoint = slam::OptimizationProblem::POINT;
constexpr std::int32_t kKeyFrame = slam::OptimizationProblem::KEY_FRAME;
constexpr std::int32_t kCamera = slam::OptimizationProblem::CAMERA;

// What every local solve starts with, for pending key frame 3 after key frame 2: the camera and
// key frame 2 fixed.
const Entries kLocalProblem = {{kCamera, 0}, {kKeyFrame, 3}, {kKeyFrame, 2}};

// Committed key frames 1 and 2, key frame 3 pending after 2. Key frame 3 sees `anchors` map
// points from 100 on that key frame 1 sees too and that have descriptors, plus two it cannot use:
// 200 (seen by it alone) and 201 (no descriptor).
class KeyFramePoseOptimizerTest : public testing::Test {
 protected:
  void build(std::int32_t anchors, bool withPrevious = true) {
    map_->addCamera(0).model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
    map_->addKeyFrame(1);
    map_->addKeyFrame(2).previous = &map_->keyFrame(1, false);
    slam::KeyFrame& pending = map_->beginKeyFrame(3);
    if (withPrevious) map_->setPreviousKeyFrame(3, 2);
    pending.pose = start_;
    pending.vioPrior = true;
    for (std::int32_t id = 100; id < 100 + anchors; ++id) see(id, true, true);
    see(200, false, true);
    see(201, true, false);
  }

  void see(std::int32_t id, bool twice, bool descriptor) {
    map_->addMapPoint(id);
    map_->addObservation(3, id).keyPoints = {{0, 0.0f, 0.0f}};
    if (twice) map_->addObservation(1, id).keyPoints = {{0, 0.0f, 0.0f}};
    if (descriptor) map_->addDescriptor32(id, tracker::BinaryDescriptor32());
  }

  // The solver puts the working copy of key frame 3 at `solved_`.
  void solveTo() {
    script_.solve = [this](slam::Map& working) { working.keyFrame(3, false).pose = solved_; };
  }

  std::unique_ptr<slam::KeyFramePoseOptimizer> optimizer() {
    return slam::KeyFramePoseOptimizer::createWithOptimizer(
        parameters_, std::make_unique<slam_test::StandInOptimizer>(script_));
  }

  // The local problem with map points 100 to 100 + `anchors` - 1, held fixed.
  static Entries localProblemWith(std::int32_t anchors) {
    Entries entries = kLocalProblem;
    for (std::int32_t id = 100; id < 100 + anchors; ++id) entries.push_back({kPoint, id});
    return entries;
  }

  static bool fixedAsExpected(const slam::OptimizationProblem& problem) {
    for (const Entry& entry : problem.entries) {
      const bool fixed = !(entry.kind == kKeyFrame && entry.id == 3);
      if (problem.fixed.contains(entry) != fixed) return false;
    }
    return true;
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  const util::RigidPose start_ = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond::Identity());
  const util::RigidPose solved_ = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(1.1, 2.0, 3.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY())));
  slam_test::SolverScript script_;
};

TEST_F(KeyFramePoseOptimizerTest, SolvesAgainstItsFixedPredecessorAndWellSeenPoints) {
  build(12);
  solveTo();
  for (int id = 100; id < 112; ++id) script_.reprojections.push_back({3, id, false});
  const auto optimizer = this->optimizer();
  slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  ASSERT_TRUE(optimizer->optimize(*map_, keyFrame, false));
  EXPECT_THAT(keyFrame.pose, IsNearPose(solved_, 0.0));
  ASSERT_EQ(script_.problems.size(), 1u);
  EXPECT_EQ(script_.problems[0].entries, localProblemWith(12));
  EXPECT_TRUE(fixedAsExpected(script_.problems[0]));
  EXPECT_EQ(script_.reprojectionVisits, 1);
  // The working copy keeps the key frame's VIO prior.
  EXPECT_THAT(script_.vioPriors.at(0),
              ElementsAre(std::pair<const std::int32_t, bool>(2, false),
                          std::pair<const std::int32_t, bool>(3, true)));
}

// Of 13 observations 3 are outliers: they leave the map whatever the answer, and the 10 inliers
// are just enough.
TEST_F(KeyFramePoseOptimizerTest, RemovesOutlierObservationsAndCountsInliers) {
  for (const std::uint32_t minInliers : {10u, 11u}) {
    SCOPED_TRACE(minInliers);
    map_ = slam::Map::create();
    script_ = slam_test::SolverScript();
    build(13);
    solveTo();
    parameters_.slam.minPoseOptimizationMapPointInliers = minInliers;
    for (int id = 100; id < 113; ++id) {
      script_.reprojections.push_back({3, id, id == 101 || id == 105 || id == 112});
    }
    const auto optimizer = this->optimizer();
    slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
    EXPECT_EQ(optimizer->optimize(*map_, keyFrame, false), minInliers == 10u);
    EXPECT_THAT(keyFrame.pose, IsNearPose(minInliers == 10u ? solved_ : start_, 0.0));
    for (int id = 100; id < 113; ++id) {
      const bool outlier = id == 101 || id == 105 || id == 112;
      EXPECT_EQ(optimizer->isOutlierMapPoint(id), outlier) << id;
      EXPECT_EQ(map_->hasObservation(3, id), !outlier) << id;
      EXPECT_FALSE(optimizer->isUsedMapPoint(id));
    }
    // Key frame 1's observations of the outliers stay.
    EXPECT_TRUE(map_->hasObservation(1, 101));
  }
}

// 9 usable map points of 10 needed: no solve, and the last call's outliers stand.
TEST_F(KeyFramePoseOptimizerTest, NeedsEnoughWellSeenMapPoints) {
  build(12);
  script_.reprojections = {{3, 104, true}};
  parameters_.slam.minPoseOptimizationMapPointInliers = 0;
  const auto optimizer = this->optimizer();
  ASSERT_TRUE(optimizer->optimize(*map_, *map_->pendingKeyFrame(), false));
  ASSERT_TRUE(optimizer->isOutlierMapPoint(104));

  map_ = slam::Map::create();
  build(9, false);
  script_.problems.clear();
  slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  EXPECT_FALSE(optimizer->optimize(*map_, keyFrame, false));
  EXPECT_THAT(keyFrame.pose, IsNearPose(start_, 0.0));
  EXPECT_TRUE(script_.problems.empty());
  EXPECT_TRUE(optimizer->isOutlierMapPoint(104));
}

// After a lidar refinement: no map points, no VIO prior, no outlier bookkeeping.
TEST_F(KeyFramePoseOptimizerTest, PoseOnlyUsesThePredecessorAlone) {
  build(3);
  solveTo();
  const auto optimizer = this->optimizer();
  slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  ASSERT_TRUE(optimizer->optimize(*map_, keyFrame, true));
  EXPECT_THAT(keyFrame.pose, IsNearPose(solved_, 0.0));
  ASSERT_EQ(script_.problems.size(), 1u);
  EXPECT_EQ(script_.problems[0].entries, kLocalProblem);
  EXPECT_TRUE(fixedAsExpected(script_.problems[0]));
  EXPECT_EQ(script_.reprojectionVisits, 0);
  EXPECT_THAT(script_.vioPriors.at(0),
              ElementsAre(std::pair<const std::int32_t, bool>(2, false),
                          std::pair<const std::int32_t, bool>(3, false)));
}

TEST_F(KeyFramePoseOptimizerTest, WithoutMapPointsSolvesUnlessTheSolverFails) {
  parameters_.slam.useMapPoints = false;
  for (const int result : {slam::MapOptimizer::IMPROVED,
                           slam::MapOptimizer::NOT_IMPROVED,
                           slam::MapOptimizer::FAILED}) {
    SCOPED_TRACE(result);
    script_ = slam_test::SolverScript();
    map_ = slam::Map::create();
    build(0);
    solveTo();
    script_.results = {result};
    const auto optimizer = this->optimizer();
    slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
    const bool failed = result == slam::MapOptimizer::FAILED;
    EXPECT_EQ(optimizer->optimize(*map_, keyFrame, false), !failed);
    EXPECT_THAT(keyFrame.pose, IsNearPose(failed ? start_ : solved_, 0.0));
    EXPECT_EQ(script_.problems.at(0).entries, kLocalProblem);
    EXPECT_EQ(script_.reprojectionVisits, failed ? 0 : 1);
  }
}

// With absolute pose priors in use, a key frame carrying one has every key frame solved, none
// fixed, and the solution written back into the map.
TEST_F(KeyFramePoseOptimizerTest, AbsolutePriorSolvesEveryKeyFrame) {
  parameters_.slam.useAbsolutePosePrior = true;
  parameters_.slam.minPoseOptimizationMapPointInliers = 0;
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    script_ = slam_test::SolverScript();
    map_ = slam::Map::create();
    build(12);
    solveTo();
    map_->pendingKeyFrame()->absolutePosePrior.present = present;
    const auto optimizer = this->optimizer();
    EXPECT_TRUE(optimizer->optimize(*map_, *map_->pendingKeyFrame(), false));
    EXPECT_THAT(map_->pendingKeyFrame()->pose, IsNearPose(solved_, 0.0));
    const Entries wholeMap = {{kCamera, 0}, {kKeyFrame, 1}, {kKeyFrame, 2}, {kKeyFrame, 3}};
    EXPECT_EQ(script_.problems.at(0).entries, present ? wholeMap : localProblemWith(12));
    EXPECT_EQ(script_.problems.at(0).fixed.size(), present ? 1u : 14u);
  }
}

}  // namespace
