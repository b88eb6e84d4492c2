// The loop closer with the real merger and problem builder, solving with a scripted optimizer that
// moves key frames as a test says and reports the residual verdicts it is given.

#include "slam/loop_closer.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_point_merger.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/scripted_optimization.hpp"
#include "util/pose_math.hpp"

#include "mock_debug_publisher.hpp"
#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ids = std::vector<std::int32_t>;
using testsupport::IsNearPose;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// first, first + 1, ..., last.
Ids idsFrom(std::int32_t first, std::int32_t last) {
  Ids ids;
  for (std::int32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

util::RigidPose poseAt(double x, double yawDegrees) {
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(x, 0.5 * x, 1.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * kDegree, Eigen::Vector3d::UnitZ())));
}

// Turns key frame `id` of `map` by `degrees` about `axis` (in its own frame).
void turn(slam::Map& map, std::int32_t id, const Eigen::Vector3d& axis, double degrees) {
  util::RigidPose& pose = map.keyFrame(id, false).pose;
  pose.orientation = pose.orientation *
                     Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, axis.normalized()));
}

// Key frames chained by predecessor and VIO constraint, each with its VIO prior; when asked, own
// map points 101 (seen by key frames 5 and 4) and 102 (by 5) match old points 201 and 202 (seen
// by 1).
class LoopCloserTest : public testing::Test {
 protected:
  void SetUp() override { script() = scripted::OptimizationScript(); }

  static scripted::OptimizationScript& script() { return scripted::optimizationScript(); }

  // Key frames `ids` in this order, each the predecessor of the next; a key frame in
  // `unconstrained` has no VIO constraint from its predecessor.
  void chain(const Ids& ids, const Ids& unconstrained = {}) {
    map_->addCamera(0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      slam::KeyFrame& keyFrame = map_->addKeyFrame(ids[i]);
      keyFrame.pose = poseAt(ids[i], 10.0 * ids[i]);
      keyFrame.vioPose = keyFrame.pose;
      keyFrame.vioPrior = true;
      if (i == 0) continue;
      map_->setPreviousKeyFrame(ids[i], ids[i - 1]);
      if (std::find(unconstrained.begin(), unconstrained.end(), ids[i]) == unconstrained.end()) {
        slam::makeVioConstraint(map_->addVioConstraint(ids[i - 1], ids[i]),
                                keyFrame.pose.inverse() * map_->keyFrame(ids[i - 1], false).pose,
                                slam::PoseUncertainty::Constant(1e-4f));
      }
    }
  }

  void addMatchedPoints() {
    matches_ = {{101, 201, -1, 3.0f}, {102, 202, -1, 4.0f}};
    for (const auto& [id, observers] :
         {std::pair<std::int32_t, Ids>{101, {5, 4}}, {102, {5}}, {201, {1}}, {202, {1}}}) {
      map_->addMapPoint(id).position = Eigen::Vector3d(id, 1.0, 2.0);
      for (const std::int32_t keyFrame : observers) {
        slam::Observation& observation = map_->addObservation(keyFrame, id);
        observation.depth = 2.5f;
        observation.stereoDepth = true;
        observation.keyPoints = {{0, 0.01f * id, 0.02f * keyFrame}};
      }
    }
  }

  bool closeLoop(std::int32_t current,
                 std::int32_t loop,
                 const util::RigidPose* icpPose = nullptr,
                 slam::DebugPublisher* publisher = nullptr) {
    closer_ = slam::LoopCloser::create(*merger_,
                                       parameters_,
                                       support::defaultPart<odometry::SlamOptimizerParameters>(),
                                       landmarks_,
                                       publisher,
                                       scripted::makeMapOptimizer());
    return closer_->closeLoop(*map_,
                              map_->keyFrame(current, false),
                              map_->keyFrame(loop, false),
                              icpPose,
                              matches_,
                              stats_);
  }

  // The key frames of the solved problem, free and fixed, in entry order.
  Ids keyFrames(bool fixed) const {
    Ids ids;
    const slam::OptimizationProblem& problem = script().problems.back();
    for (const slam::OptimizationProblem::Entry& entry : problem.entries) {
      if (entry.kind == slam::OptimizationProblem::KEY_FRAME &&
          problem.fixed.contains(entry) == fixed) {
        ids.push_back(entry.id);
      }
    }
    return ids;
  }

  std::map<std::int32_t, util::RigidPose> poses() const {
    std::map<std::int32_t, util::RigidPose> result;
    for (const auto& [id, keyFrame] : map_->keyFrames()) result[id] = keyFrame.pose;
    return result;
  }

  odometry::SlamLoopClosureParameters parameters_;
  odometry::SlamLandmarkParameters landmarks_;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  std::unique_ptr<slam::MapPointMerger> merger_ =
      slam::MapPointMerger::create(support::defaultPart<odometry::SlamMapParameters>());
  std::unique_ptr<slam::LoopCloser> closer_;
  std::vector<cv::DMatch> matches_;
  slam::LoopClosureStats stats_;
};

// The chain runs back from the key frame along VIO constraints to the loop key frame, or to the
// key frame after an id gap over loopClosureMaxGap, or to the last key frame with a constraint;
// its far end is fixed, and so are key frames linked to it. Key frames removed as redundant (their
// constraints merged, as the SLAM step does; in either order) leave holes in the ids that are no
// gap, but do not hide a gap beside them. With the default minimum length, 3 entries are solved,
// 2 are not.
TEST_F(LoopCloserTest, SolvesTheChainBackToTheLoopKeyFrame) {
  struct Case {
    const char* name;
    Ids keyFrames;
    Ids unconstrained;
    Ids removed;  // in this order, once chained
    std::int32_t current;
    std::int32_t loop;
    std::uint32_t maxGap;
    Ids free;   // none: rejected before solving
    Ids fixed;  // in entry order
  };
  const Case cases[] = {
      {"1 entry: no constraint to the predecessor", {1, 2, 3, 4, 5}, {5}, {}, 5, 1, 6, {}, {}},
      {"2 entries", {1, 2, 3, 4, 5}, {}, {}, 5, 4, 6, {}, {}},
      {"3 entries", {1, 2, 3, 4, 5}, {}, {}, 5, 3, 6, {5, 4}, {3}},
      {"to the loop key frame", {1, 2, 3, 4, 5}, {}, {}, 5, 1, 6, {5, 4, 3, 2}, {1}},
      {"ends at a missing constraint", {1, 2, 3, 4, 5}, {3}, {}, 5, 1, 6, {5, 4}, {1, 3}},
      {"ends after a gap", {1, 2, 3, 4, 11, 12}, {}, {}, 12, 1, 6, {12, 11}, {1, 4}},
      {"a gap of the limit", {1, 2, 3, 4, 10, 11}, {}, {}, 11, 1, 6, {11, 10, 4, 3, 2}, {1}},
      {"no gap limit", {1, 2, 3, 4, 11, 12}, {}, {}, 12, 1, 0, {12, 11, 4, 3, 2}, {1}},
      {"removed: no gap", idsFrom(1, 12), {}, idsFrom(5, 10), 12, 1, 6, {12, 11, 4, 3, 2}, {1}},
      {"reversed", idsFrom(1, 12), {}, {10, 9, 8, 7, 6, 5}, 12, 1, 6, {12, 11, 4, 3, 2}, {1}},
      {"removed by a gap", {1, 2, 3, 4, 11, 12, 13, 14}, {}, {11, 12}, 14, 1, 6, {14, 13}, {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = slam::Map::create();
    script() = scripted::OptimizationScript();
    parameters_.loopClosureMaxGap = c.maxGap;
    chain(c.keyFrames, c.unconstrained);
    for (const std::int32_t id : c.removed) {
      std::int32_t next = 0;  // the successor: the next id the map holds
      for (const auto& [other, keyFrame] : map_->keyFrames()) {
        if (other > id) {
          next = other;
          break;
        }
      }
      slam::mergeVioConstraints(map_->keyFrame(id, false).previous->id, id, next, *map_);
    }
    const bool closed = closeLoop(c.current, c.loop);
    EXPECT_EQ(closed, !c.free.empty());
    EXPECT_EQ(script().problems.empty(), c.free.empty());
    if (c.free.empty()) continue;
    EXPECT_EQ(keyFrames(false), c.free);
    EXPECT_EQ(keyFrames(true), c.fixed);
  }
}

// A key frame linked to one of the chain is held fixed in the problem.
TEST_F(LoopCloserTest, FixesKeyFramesLinkedToTheChain) {
  chain({1, 2, 3, 4, 5, 6});
  map_->addKeyFrameLink(5, 1);
  map_->addKeyFrameLink(6, 4);  // inside the chain already
  ASSERT_TRUE(closeLoop(6, 3));
  EXPECT_EQ(keyFrames(false), (Ids{6, 5, 4}));
  EXPECT_EQ(keyFrames(true), (Ids{3, 1}));
}

// The key frame is put against the old map points, and so against the key frames that made them:
// those of the chain that saw an old point before the loop's minimum elapsed time (5 s) stay where
// they are. One that saw it later (merged at an earlier closure) moves with the chain, as do those
// that saw none.
TEST_F(LoopCloserTest, HoldsTheChainsKeyFramesThatSawTheOldPoints) {
  chain(idsFrom(1, 8));
  for (auto& [id, keyFrame] : map_->keyFrames()) keyFrame.time = 2.0 * id;  // 8 at 16 s
  matches_ = {{101, 201, -1, 3.0f}};
  for (const auto& [id, observers] :
       {std::pair<std::int32_t, Ids>{101, {8}}, {201, {1, 3, 5, 7}}}) {
    map_->addMapPoint(id).position = Eigen::Vector3d(id, 1.0, 2.0);
    for (const std::int32_t keyFrame : observers) {
      map_->addObservation(keyFrame, id).keyPoints = {{0, 0.01f * id, 0.02f * keyFrame}};
    }
  }
  ASSERT_TRUE(closeLoop(8, 2));
  Ids fixed = keyFrames(true);
  std::sort(fixed.begin(), fixed.end());
  EXPECT_EQ(fixed, (Ids{2, 3, 5}));
  EXPECT_EQ(keyFrames(false), (Ids{8, 7, 6, 4}));
}

// The key frame observes the fixed old map points where it observes the own ones matched with
// them; another chain key frame that sees an own point (4 sees 101) is not tied to the old one,
// whose match was never checked against its view. No VIO prior enters. The solution is written
// back and the own points go into the old ones.
TEST_F(LoopCloserTest, TiesTheChainToTheOldMapPointsAndMerges) {
  chain({1, 2, 3, 4, 5});
  addMatchedPoints();
  script().solve = [](slam::Map& map) { turn(map, 4, Eigen::Vector3d::UnitZ(), 20.0); };
  const util::RigidPose before = map_->keyFrame(4, false).pose;
  ASSERT_TRUE(closeLoop(5, 2));

  const std::vector<std::pair<std::int32_t, std::int32_t>> observations = {{5, 201}, {5, 202}};
  ASSERT_FALSE(script().problems.empty());
  for (std::size_t i = 0; i < script().problems.size(); ++i) {
    EXPECT_EQ(script().observations[i], observations);
    const slam::OptimizationProblem& problem = script().problems[i];
    for (const std::int32_t point : {201, 202}) {
      const slam::OptimizationProblem::Entry entry{slam::OptimizationProblem::POINT, point};
      EXPECT_NE(std::find(problem.entries.begin(), problem.entries.end(), entry),
                problem.entries.end());
      EXPECT_TRUE(problem.fixed.contains(entry));
    }
    for (const auto& [id, vioPrior] : script().vioPriors[i]) EXPECT_FALSE(vioPrior) << id;
  }

  util::RigidPose turned = before;
  turned.orientation = turned.orientation * Eigen::Quaterniond(Eigen::AngleAxisd(
                                                20.0 * kDegree, Eigen::Vector3d::UnitZ()));
  EXPECT_THAT(map_->keyFrame(4, false).pose, IsNearPose(turned, 1e-9));
  EXPECT_FALSE(map_->hasMapPoint(101, false));
  EXPECT_FALSE(map_->hasMapPoint(102, false));
  EXPECT_EQ(map_->observedMapPointIds(5), (Ids{201, 202}));
  EXPECT_EQ(map_->observedMapPointIds(4), (Ids{201}));
  EXPECT_EQ(map_->observation(4, 201).depth, 2.5f);
}

// Points go along with the free key frames that see them, except those that a key frame the
// closure leaves in place also sees: one linked to the chain (fixed) or one outside the problem.
// An old place's points merged into the chain at an earlier closure would otherwise take on each
// closure's correction.
TEST_F(LoopCloserTest, LeavesThePointsOfKeyFramesItDoesNotMove) {
  chain(idsFrom(1, 7));
  map_->addKeyFrameLink(6, 1);
  const Eigen::Vector3d shift(0.3, -0.1, 0.05);
  struct Case {
    std::int32_t point;
    Ids observers;
    bool moves;
  };
  const Case cases[] = {
      {301, {5}, true},
      {302, {5, 4}, true},
      {303, {5, 1}, false},  // linked to the chain
      {304, {5, 2}, false},  // outside the problem
  };
  for (const Case& c : cases) {
    map_->addMapPoint(c.point).position = Eigen::Vector3d(c.point, 1.0, 2.0);
    for (const std::int32_t keyFrame : c.observers) map_->addObservation(keyFrame, c.point);
  }
  script().solve = [&shift](slam::Map& map) {
    for (const std::int32_t id : {5, 4}) map.keyFrame(id, false).pose.position += shift;
  };
  ASSERT_TRUE(closeLoop(7, 3));
  ASSERT_EQ(keyFrames(true), (Ids{3, 1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const Eigen::Vector3d expected =
        Eigen::Vector3d(c.point, 1.0, 2.0) + (c.moves ? shift : Eigen::Vector3d::Zero());
    EXPECT_TRUE(map_->mapPoint(c.point, false).position.isApprox(expected, 1e-12));
  }
}

// The chain's odometry claims 0.12 m and 17 degrees of drift over the loop at the default link
// weights. A first solve that moves and turns the key frame by less than a third of that is
// repeated with the links stiffened; one that corrects as much as the odometry may have drifted
// stands, and so does a closure at an ICP pose, which holds the key frame wherever the links are.
TEST_F(LoopCloserTest, SolvesAgainWithStifferLinksWhenTheLoopCorrectsLessThanTheOdometryClaims) {
  struct Case {
    const char* name;
    double shift;  // metres
    double degrees;
    bool icp;
    std::size_t solves;
  };
  const Case cases[] = {
      {"a small correction", 0.01, 1.0, false, 2},
      {"a large shift without a turn", 1.0, 0.0, false, 2},
      {"a large shift and turn", 1.0, 20.0, false, 1},
      {"at an ICP pose", 0.01, 1.0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = slam::Map::create();
    script() = scripted::OptimizationScript();
    chain({1, 2, 3, 4, 5});
    addMatchedPoints();
    const double shift = c.shift;
    const double degrees = c.degrees;
    script().solve = [shift, degrees](slam::Map& map) {
      map.keyFrame(5, false).pose.position.x() += shift;
      turn(map, 5, Eigen::Vector3d::UnitZ(), degrees);
    };
    const util::RigidPose icpPose = poseAt(5.01, 51.0);
    ASSERT_TRUE(closeLoop(5, 2, c.icp ? &icpPose : nullptr));
    EXPECT_EQ(script().problems.size(), c.solves);
  }
}

// With an ICP pose the key frame is fixed there, the matches take no part in the problem, and the
// merger still runs on them.
TEST_F(LoopCloserTest, HoldsTheKeyFrameAtTheIcpPose) {
  chain({1, 2, 3, 4, 5});
  addMatchedPoints();
  const util::RigidPose icpPose = poseAt(5.2, 47.0);
  ASSERT_TRUE(closeLoop(5, 2, &icpPose));
  EXPECT_EQ(keyFrames(false), (Ids{4, 3}));
  EXPECT_EQ(keyFrames(true), (Ids{5, 2}));
  for (const slam::OptimizationProblem::Entry& entry : script().problems.at(0).entries) {
    EXPECT_NE(entry.kind, slam::OptimizationProblem::POINT);
  }
  EXPECT_THAT(script().poses.at(0).at(5), IsNearPose(icpPose, 0.0));
  EXPECT_THAT(map_->keyFrame(5, false).pose, IsNearPose(icpPose, 0.0));
  EXPECT_FALSE(map_->hasMapPoint(101, false));
  EXPECT_EQ(map_->observedMapPointIds(5), (Ids{201, 202}));
}

// A solution is refused, leaving the map as it was, when the solve fails, when a free key frame's
// vertical axis turns more than 3 degrees from its odometry orientation (the largest turn is kept
// either way; turns about the vertical do not count) or when one odometry link fails its
// chi-square test.
TEST_F(LoopCloserTest, RefusesSolutionsThatFailTheirTests) {
  struct Case {
    const char* name;
    int result;
    Eigen::Vector3d axis;
    double degrees;
    std::vector<bool> acceptedLinks;
    bool closed;
    double gravityChange;
  };
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
  const Case cases[] = {
      {"accepted", slam::MapOptimizer::IMPROVED, x, 2.0, {true, true}, true, 2.0},
      {"not improved is no failure", slam::MapOptimizer::NOT_IMPROVED, x, 0.0, {}, true, 0.0},
      {"solve failed", slam::MapOptimizer::FAILED, x, 0.0, {}, false, -1.0},
      {"tilted 4 degrees", slam::MapOptimizer::IMPROVED, x, 4.0, {}, false, 4.0},
      {"turned 40 degrees about the vertical",
       slam::MapOptimizer::IMPROVED,
       z,
       40.0,
       {},
       true,
       0.0},
      {"one odometry link rejected",
       slam::MapOptimizer::IMPROVED,
       x,
       0.0,
       {true, false},
       false,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = slam::Map::create();
    script() = scripted::OptimizationScript();
    stats_ = slam::LoopClosureStats();
    stats_.maxGravityChangeDegrees = -1.0;
    chain({1, 2, 3, 4, 5});
    addMatchedPoints();
    script().results = {c.result};
    script().acceptedLinks = c.acceptedLinks;
    const Eigen::Vector3d axis = c.axis;
    const double degrees = c.degrees;
    script().solve = [axis, degrees](slam::Map& map) { turn(map, 3, axis, degrees); };
    const auto before = poses();
    testing::NiceMock<slam_test::MockDebugPublisher> publisher;
    EXPECT_EQ(closeLoop(5, 2, nullptr, &publisher), c.closed);
    // An unchanged axis may still show a few hundredths of a degree: acos of a single-precision
    // product just below 1.
    EXPECT_NEAR(stats_.maxGravityChangeDegrees, c.gravityChange, 0.05);
    EXPECT_TRUE(stats_.attempted);
    EXPECT_EQ(stats_.pathLength, 4u);
    EXPECT_EQ(stats_.optimizerFailed, c.result == slam::MapOptimizer::FAILED);
    EXPECT_EQ(stats_.odometryLinkRejected, c.name == std::string("one odometry link rejected"));
    if (!c.closed) {
      EXPECT_EQ(poses(), before);
      EXPECT_TRUE(map_->hasMapPoint(101, false));
    }
  }
}

// A key frame the loop moves takes its odometry pose along by the turn about the vertical and the
// shift that take its map pose to the solution, so that its VIO prior holds it there; the odometry
// pose keeps its tilt, the odometry's view of gravity. So does the key frame held at an ICP pose.
// Key frames held fixed, and every key frame of a refused solution, keep their odometry poses.
TEST_F(LoopCloserTest, TakesTheOdometryPosesOfCorrectedKeyFramesAlong) {
  struct Case {
    const char* name;
    bool icp;
    double tiltDegrees;  // of the solution's key frame 3 about its x axis
    Ids moved;
  };
  const Case cases[] = {
      {"solved", false, 1.0, {3, 4}},
      {"at an ICP pose", true, 1.0, {3, 4, 5}},
      {"refused: tilted too far", false, 6.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = slam::Map::create();
    script() = scripted::OptimizationScript();
    chain({1, 2, 3, 4, 5});
    // Odometry poses off the map poses, tilted a little.
    for (auto& [id, keyFrame] : map_->keyFrames()) {
      keyFrame.vioPose.position += Eigen::Vector3d(0.1 * id, -0.05, 0.02);
      keyFrame.vioPose.orientation =
          keyFrame.vioPose.orientation *
          Eigen::Quaterniond(
              Eigen::AngleAxisd(0.5 * kDegree, Eigen::Vector3d(1.0, 2.0, 0.0).normalized()));
    }
    const double tilt = c.tiltDegrees;
    script().solve = [tilt](slam::Map& map) {
      for (const std::int32_t id : {3, 4}) {
        map.keyFrame(id, false).pose.position += Eigen::Vector3d(0.3, -0.2 * id, 0.05);
        turn(map, id, Eigen::Vector3d::UnitZ(), 5.0 * id);
      }
      turn(map, 3, Eigen::Vector3d::UnitX(), tilt);
    };
    const util::RigidPose icpPose = poseAt(5.2, 47.0);
    std::map<std::int32_t, slam::KeyFrame> before;
    for (const auto& [id, keyFrame] : map_->keyFrames()) before[id].assign(keyFrame);
    EXPECT_EQ(closeLoop(5, 2, c.icp ? &icpPose : nullptr), !c.moved.empty());

    for (const auto& [id, keyFrame] : map_->keyFrames()) {
      SCOPED_TRACE(id);
      const slam::KeyFrame& old = before.at(id);
      if (std::find(c.moved.begin(), c.moved.end(), id) == c.moved.end()) {
        EXPECT_THAT(keyFrame.vioPose, IsNearPose(old.vioPose, 0.0));
        continue;
      }
      const Eigen::Matrix3d yaw =
          util::yawRotation((keyFrame.pose * old.pose.inverse()).rotationMatrix());
      EXPECT_TRUE((keyFrame.vioPose.position - keyFrame.pose.position)
                      .isApprox(yaw * (old.vioPose.position - old.pose.position), 1e-9));
      EXPECT_TRUE(
          keyFrame.vioPose.rotationMatrix().isApprox(yaw * old.vioPose.rotationMatrix(), 1e-9));
      EXPECT_TRUE(slam::verticalInKeyFrame(keyFrame.vioPose.orientation)
                      .isApprox(slam::verticalInKeyFrame(old.vioPose.orientation), 1e-6f));
    }
  }
}

// Two unit vectors' product can round above 1 in single precision; the change is then 0, not a
// NaN that refuses a good solution.
TEST_F(LoopCloserTest, AcceptsAnUnchangedOrientationWhoseVerticalRoundsPastOne) {
  chain({1, 2, 3, 4, 5});
  std::mt19937 random(1);
  std::normal_distribution<double> normal;
  Eigen::Quaterniond orientation;
  for (;;) {
    orientation = Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random))
                      .normalized();
    const Eigen::Vector3f up = orientation.cast<float>().toRotationMatrix().row(2).transpose();
    if (up.dot(up) > 1.0f) break;
  }
  for (const std::int32_t id : {3, 4, 5}) {
    slam::KeyFrame& keyFrame = map_->keyFrame(id, false);
    keyFrame.pose.orientation = orientation;
    keyFrame.vioPose.orientation = orientation;
  }
  EXPECT_TRUE(closeLoop(5, 2));
  EXPECT_EQ(stats_.maxGravityChangeDegrees, 0.0);
}

// A chain that reaches a key frame without predecessor before the loop key frame (one begun by a
// relocalisation) is refused with a warning naming the closure's kind, and the map stays.
TEST_F(LoopCloserTest, RefusesADetachedChain) {
  chain({1, 2});
  chain({3, 4, 5});
  addMatchedPoints();
  const util::RigidPose icpPose = poseAt(5.0, 50.0);
  for (const util::RigidPose* pose : {static_cast<const util::RigidPose*>(nullptr), &icpPose}) {
    const auto before = poses();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(closeLoop(5, 1, pose));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              pose == nullptr ? "Quillmere WARN: Sparse: detached loop closure\n"
                              : "Quillmere WARN: ICP:    detached loop closure\n");
    EXPECT_TRUE(script().problems.empty());
    EXPECT_EQ(poses(), before);
    EXPECT_TRUE(map_->hasMapPoint(101, false));
  }
}

// The landmark closure solves every key frame, the pending one included, none fixed; with
// useLandmarks it needs landmarkMinInliers landmark groups without outliers.
TEST_F(LoopCloserTest, ClosesWithLandmarksOverTheWholeMap) {
  struct Case {
    const char* name;
    bool useLandmarks;
    std::vector<bool> outliers;
    bool closed;
  };
  const Case cases[] = {
      {"3 groups", true, {false, true, false, false}, true},
      {"2 groups", true, {false, true, false}, false},
      {"landmarks unused", false, {true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_ = slam::Map::create();
    script() = scripted::OptimizationScript();
    chain({1, 2, 3});
    map_->beginKeyFrame(4).vioPrior = true;
    map_->setPreviousKeyFrame(4, 3);
    landmarks_.useLandmarks = c.useLandmarks;
    script().landmarkOutliers = c.outliers;
    script().solve = [](slam::Map& map) { turn(map, 2, Eigen::Vector3d::UnitZ(), 5.0); };
    const auto before = poses();
    closer_ = slam::LoopCloser::create(*merger_,
                                       parameters_,
                                       support::defaultPart<odometry::SlamOptimizerParameters>(),
                                       landmarks_,
                                       nullptr,
                                       scripted::makeMapOptimizer());
    EXPECT_EQ(closer_->closeLoopWithLandmarks(*map_, *map_->pendingKeyFrame(), stats_), c.closed);
    EXPECT_EQ(keyFrames(false), (Ids{1, 2, 3, 4}));
    EXPECT_TRUE(keyFrames(true).empty());
    for (const auto& [id, vioPrior] : script().vioPriors.at(0)) EXPECT_FALSE(vioPrior) << id;
    EXPECT_EQ(poses() == before, !c.closed);
  }
}

}  // namespace
