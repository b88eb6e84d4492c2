// The key-frame pose optimizer's decisions around a solver that answers from a script (the
// problem builder and the copy and apply steps are the real ones), and its accuracy with the real
// map optimizer.

#include "slam/key_frame_pose_optimizer.hpp"

#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/problem_text.hpp"
#include "slam/scripted_optimization.hpp"
#include "tracker/binary_descriptor.hpp"

#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include "support/synthetic_map.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using slamtest::problemText;
using testing::ElementsAre;
using testsupport::IsNearPose;

// Every local solve holds the cameras and the predecessor 2 of pending key frame 3 constant.
const std::string kLocalProblem = "C0 K3 K2";
// The points the local solve takes, held constant: `count` of them from 100 on.
std::string anchors(int count) {
  std::string text;
  for (int id = 100; id < 100 + count; ++id) text += " P" + std::to_string(id);
  return text;
}

const slam::OptimizationProblem& problem(std::size_t call) {
  return scripted::optimizationScript().problems.at(call);
}

// Committed key frames 1 and 2, key frame 3 pending after 2. Key frame 3 sees `anchors` map
// points from 100 on that key frame 1 sees too and that have descriptors, plus two it cannot use:
// 200 (seen by it alone) and 201 (no descriptor).
class KeyFramePoseOptimizerTest : public testing::Test {
 protected:
  void SetUp() override { scripted::optimizationScript() = scripted::OptimizationScript(); }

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
    scripted::optimizationScript().solve = [this](slam::Map& working) {
      working.keyFrame(3, false).pose = solved_;
    };
  }

  std::unique_ptr<slam::KeyFramePoseOptimizer> makeOptimizer() {
    return slam::KeyFramePoseOptimizer::create(
        parameters_, optimization_, scripted::makeMapOptimizer());
  }

  std::vector<std::string>& log() { return scripted::optimizationScript().log; }

  odometry::SlamMapParameters parameters_;
  odometry::SlamOptimizerParameters optimization_;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  const util::RigidPose start_ = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond::Identity());
  const util::RigidPose solved_ = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(1.1, 2.0, 3.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY())));
};

TEST_F(KeyFramePoseOptimizerTest, SolvesAgainstItsFixedPredecessorAndWellSeenPoints) {
  build(12);
  solveTo();
  for (int id = 100; id < 112; ++id) {
    scripted::optimizationScript().residuals.push_back({3, id, 0, false, 1.0});
  }
  const auto optimizer = makeOptimizer();
  slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  ASSERT_TRUE(optimizer->optimize(*map_, keyFrame, false));
  EXPECT_THAT(keyFrame.pose, IsNearPose(solved_, 0.0));
  EXPECT_THAT(log(), ElementsAre("optimize", "visitReprojectionResiduals"));
  EXPECT_EQ(problemText(problem(0).entries), kLocalProblem + anchors(12));
  EXPECT_TRUE(problem(0).fixed.contains({slam::OptimizationProblem::KEY_FRAME, 2}));
  EXPECT_FALSE(problem(0).fixed.contains({slam::OptimizationProblem::KEY_FRAME, 3}));
  EXPECT_TRUE(problem(0).fixed.contains({slam::OptimizationProblem::POINT, 111}));
  // The working copy keeps the key frame's VIO prior.
  EXPECT_THAT(
      scripted::optimizationScript().vioPriors.at(0),
      ElementsAre(std::pair<std::int32_t, bool>(2, false), std::pair<std::int32_t, bool>(3, true)));
}

// Of 13 observations 3 are outliers: they leave the map whatever the answer, and the 10 inliers
// are just enough.
TEST_F(KeyFramePoseOptimizerTest, RemovesOutlierObservationsAndCountsInliers) {
  for (const std::uint32_t minInliers : {10u, 11u}) {
    SCOPED_TRACE(minInliers);
    map_ = slam::Map::create();
    build(13);
    solveTo();
    parameters_.minPoseOptimizationMapPointInliers = minInliers;
    std::vector<scripted::ReprojectionResidual>& residuals =
        scripted::optimizationScript().residuals;
    residuals.clear();
    for (int id = 100; id < 113; ++id) {
      residuals.push_back({3, id, 0, id == 101 || id == 105 || id == 112, 1.0});
    }
    const auto optimizer = makeOptimizer();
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
  scripted::optimizationScript().residuals = {{3, 104, 0, true, 9.0}};
  parameters_.minPoseOptimizationMapPointInliers = 0;
  const auto optimizer = makeOptimizer();
  ASSERT_TRUE(optimizer->optimize(*map_, *map_->pendingKeyFrame(), false));
  ASSERT_TRUE(optimizer->isOutlierMapPoint(104));

  map_ = slam::Map::create();
  build(9, false);
  scripted::optimizationScript() = scripted::OptimizationScript();
  slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  EXPECT_FALSE(optimizer->optimize(*map_, keyFrame, false));
  EXPECT_THAT(keyFrame.pose, IsNearPose(start_, 0.0));
  EXPECT_TRUE(scripted::optimizationScript().problems.empty());
  EXPECT_TRUE(optimizer->isOutlierMapPoint(104));
}

// After a lidar refinement: no map points, no VIO prior, no outlier bookkeeping.
TEST_F(KeyFramePoseOptimizerTest, PoseOnlyUsesThePredecessorAlone) {
  build(3);
  solveTo();
  const auto optimizer = makeOptimizer();
  slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  ASSERT_TRUE(optimizer->optimize(*map_, keyFrame, true));
  EXPECT_THAT(keyFrame.pose, IsNearPose(solved_, 0.0));
  EXPECT_THAT(log(), ElementsAre("optimize"));
  EXPECT_EQ(problemText(problem(0).entries), kLocalProblem);
  EXPECT_THAT(scripted::optimizationScript().vioPriors.at(0),
              ElementsAre(std::pair<std::int32_t, bool>(2, false),
                          std::pair<std::int32_t, bool>(3, false)));
}

TEST_F(KeyFramePoseOptimizerTest, WithoutMapPointsSolvesUnlessTheSolverFails) {
  parameters_.useMapPoints = false;
  for (const int result : {slam::MapOptimizer::IMPROVED,
                           slam::MapOptimizer::NOT_IMPROVED,
                           slam::MapOptimizer::FAILED}) {
    SCOPED_TRACE(result);
    scripted::optimizationScript() = scripted::OptimizationScript();
    map_ = slam::Map::create();
    build(0);
    solveTo();
    scripted::optimizationScript().results = {result};
    const auto optimizer = makeOptimizer();
    slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
    const bool failed = result == slam::MapOptimizer::FAILED;
    EXPECT_EQ(optimizer->optimize(*map_, keyFrame, false), !failed);
    EXPECT_THAT(keyFrame.pose, IsNearPose(failed ? start_ : solved_, 0.0));
    EXPECT_EQ(std::count(log().begin(), log().end(), "visitReprojectionResiduals"), failed ? 0 : 1);
  }
}

// With absolute pose priors in use, a key frame carrying one has every key frame solved and the
// solution written back through the result application.
TEST_F(KeyFramePoseOptimizerTest, AbsolutePriorSolvesEveryKeyFrame) {
  optimization_.useAbsolutePosePrior = true;
  parameters_.minPoseOptimizationMapPointInliers = 0;
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    scripted::optimizationScript() = scripted::OptimizationScript();
    map_ = slam::Map::create();
    build(12);
    solveTo();
    map_->pendingKeyFrame()->absolutePosePrior.present = present;
    const auto optimizer = makeOptimizer();
    EXPECT_TRUE(optimizer->optimize(*map_, *map_->pendingKeyFrame(), false));
    EXPECT_THAT(map_->pendingKeyFrame()->pose, IsNearPose(solved_, 0.0));
    EXPECT_EQ(problemText(problem(0).entries),
              present ? "C0 K1 K2 K3" : kLocalProblem + anchors(12));
    EXPECT_EQ(log().size(), present ? 1u : 2u);
  }
}

// The real solver: a pending key frame started 10 cm and 2 degrees off comes back from 100 exact
// points. Observations moved by 20 px are found and removed; the one solve bounds their pull
// (Huber) but does not end it, so the pose then comes back less close.
TEST(KeyFramePoseOptimizer, RecoversTheTruePoseAndDropsGrossOutliers) {
  constexpr double kPi = 3.14159265358979323846;
  struct Case {
    const char* name;
    double shiftPixels;  // every 20th observation moves this far, up and down by turns
    double maxPositionError;
    double maxAngleErrorDegrees;
  };
  const Case cases[] = {
      {"exact points", 0.0, 1e-3, 0.05},
      {"5 gross outliers", 20.0, 1e-2, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synthetic::MapSettings settings;
    settings.keyFrameCount = 2;
    settings.ringTurns = 0.02;  // both key frames look at one wall, 3.6 degrees apart
    settings.pointCount = 1000;
    settings.twoCameras = false;
    settings.vioConstraints = false;
    synthetic::SyntheticMap world = synthetic::makeSyntheticMap(settings);
    slam::Map& map = *world.map;
    slam::KeyFrame& pending = synthetic::beginKeyFrameLike(world, 2, 100);
    ASSERT_EQ(map.observedMapPointIds(pending.id).size(), 100u);
    const util::RigidPose truth = pending.pose;
    pending.pose.position += Eigen::Vector3d(0.06, -0.08, 0.0);  // 10 cm
    pending.pose.orientation =
        Eigen::Quaterniond(Eigen::AngleAxisd(2.0 * kPi / 180.0, Eigen::Vector3d(1, 2, 2) / 3.0)) *
        truth.orientation;
    const slam::IdList seen = map.observedMapPointIds(pending.id);
    const auto shift = static_cast<float>(c.shiftPixels / world.pixelsPerKeyPointUnit);
    std::set<std::int32_t> shifted;
    for (std::size_t i = 19; shift > 0.0f && i < seen.size(); i += 20) {
      map.observation(pending.id, seen[i]).keyPoints[0].y += i % 40 == 19 ? shift : -shift;
      shifted.insert(seen[i]);
    }

    const odometry::SlamMapParameters parameters;
    const auto optimizer = slam::KeyFramePoseOptimizer::create(
        parameters,
        support::defaultPart<odometry::SlamOptimizerParameters>(),
        support::defaultPart<odometry::SlamLandmarkParameters>(),
        slam::NoiseParameters::defaults());
    ASSERT_TRUE(optimizer->optimize(map, pending, false));

    const double positionError = (pending.pose.position - truth.position).norm();
    const double angleError =
        pending.pose.orientation.angularDistance(truth.orientation) * 180.0 / kPi;
    std::printf("%s: %.2g m, %.2g degrees off\n", c.name, positionError, angleError);
    EXPECT_LT(positionError, c.maxPositionError);
    EXPECT_LT(angleError, c.maxAngleErrorDegrees);
    for (const std::int32_t id : seen) {
      const bool outlier = shifted.count(id) == 1;
      EXPECT_EQ(optimizer->isOutlierMapPoint(id), outlier) << id;
      EXPECT_EQ(map.hasObservation(pending.id, id), !outlier) << id;
    }
  }
}

}  // namespace
