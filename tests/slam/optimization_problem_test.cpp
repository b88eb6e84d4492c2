/*
 * Follows an optimisation from the map to the solver's copy and back. resolve settles which
 * variables to solve for, copyVariables fills a working map with them and with the measurements
 * that constrain them, and applyResults writes solved values to the target map and takes along
 * points that were not solved for. Entries in problem.fixed belong to the problem but count as
 * constant, which decides what is copied and what may move. The solved and the target map may be
 * two maps or the same one, and the points that were not variables are then moved in different
 * ways.
 */
#include "slam/optimization_problem.hpp"

#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/problem_text.hpp"

#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using slam::OptimizationProblem;
using slamtest::problemText;
using testing::UnorderedElementsAre;
using Entry = OptimizationProblem::Entry;

constexpr std::int32_t kPoint = OptimizationProblem::POINT;
constexpr std::int32_t kKeyFrame = OptimizationProblem::KEY_FRAME;
constexpr std::int32_t kCamera = OptimizationProblem::CAMERA;
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// With this model a key point (x, y) lies on the ray (x, y, 1), which the expected positions
// further down rely on.
void addPlainCamera(slam::Map& map, std::int32_t id) {
  map.addCamera(id).model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
}

// The default depth of -1 stands for none, and the default key point lies on the camera's axis.
// The key point belongs to camera 0 unless the caller changes it through the returned reference.
slam::Observation& observe(slam::Map& map,
                           std::int32_t keyFrameId,
                           std::int32_t pointId,
                           float depth = -1.0f,
                           Eigen::Vector2f keyPoint = Eigen::Vector2f::Zero()) {
  slam::Observation& observation = map.addObservation(keyFrameId, pointId);
  observation.depth = depth;
  observation.keyPoints.push_back({0, keyPoint.x(), keyPoint.y()});
  return observation;
}

// An angle-axis rotation needs a unit axis, so the axis is normalised here and callers may pass
// any vector but zero.
util::RigidPose pose(const Eigen::Vector3d& position, double angle, const Eigen::Vector3d& axis) {
  return util::RigidPose::fromPositionAndOrientation(
      position, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

TEST(OptimizationProblem, ResolveTurnsAnEmptyProblemIntoTheCommittedMap) {
  const auto map = slam::Map::create();
  for (const std::int32_t id : {1, 0}) map->addCamera(id);
  for (const std::int32_t id : {2, 1}) map->addKeyFrame(id);
  for (const std::int32_t id : {11, 10}) map->addMapPoint(id);
  // Key frame 3 and point 12 are pending and must not show up in a problem filled from the map.
  // The other ids are added in descending order to show that the filled entries are sorted.
  map->beginKeyFrame(3);
  map->addPendingMapPoint(12);

  // Marks alone do not make a selection: the entries are filled in from the map and the mark is
  // kept, but gauge 5 is dropped for -1.
  OptimizationProblem marksOnly;
  marksOnly.fixed.insert({kKeyFrame, 1});
  marksOnly.gaugeKeyFrameId = 5;
  OptimizationProblem selection;
  // A selection is taken as it stands, with its order and the repeated key frame.
  selection.entries = {{kKeyFrame, 2}, {kPoint, 10}, {kKeyFrame, 2}};
  selection.fixed.insert({kPoint, 10});
  selection.gaugeKeyFrameId = 4;

  struct Case {
    const char* name;
    const OptimizationProblem* given;
    const char* entries;
    std::vector<Entry> fixed;
    std::int32_t gauge;
  };
  const Case cases[] = {
      {"none", nullptr, "C0 C1 K1 K2 P10 P11", {}, -1},
      {"empty", &marksOnly, "C0 C1 K1 K2 P10 P11", {{kKeyFrame, 1}}, -1},
      {"selection", &selection, "K2 P10 K2", {{kPoint, 10}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizationProblem destination;
    // Leftovers that have to vanish whichever problem is given.
    destination.entries = {{kPoint, 99}};
    destination.fixed.insert({kPoint, 99});
    OptimizationProblem::resolve(destination, *map, c.given);
    EXPECT_EQ(problemText(destination.entries), c.entries);
    EXPECT_THAT(destination.fixed, testing::UnorderedElementsAreArray(c.fixed));
    EXPECT_EQ(destination.gaugeKeyFrameId, c.gauge);

    // Resolving a problem into itself gives the same.
    if (c.given == nullptr) continue;
    // Source and destination are one object here, so clearing the destination before reading the
    // source would lose the selection.
    OptimizationProblem self = *c.given;
    OptimizationProblem::resolve(self, *map, &self);
    EXPECT_EQ(problemText(self.entries), c.entries);
    EXPECT_THAT(self.fixed, testing::UnorderedElementsAreArray(c.fixed));
  }
}

// Source: key frames 1 to 4 chained by VIO constraints, and pending key frame 5 after 3; the
// problem takes 1 (constant), 2, 3 (constant) and 5, camera 0, points 10 (constant), 11 and
// pending point 13.
TEST(OptimizationProblem, CopyVariablesCopiesWhatTheProblemConstrains) {
  const auto source = slam::Map::create();
  addPlainCamera(*source, 0);
  for (const std::int32_t id : {1, 2, 3, 4}) {
    slam::KeyFrame& keyFrame = source->addKeyFrame(id);
    keyFrame.pose.position = Eigen::Vector3d(id, 0.0, 0.0);
    if (id == 1) continue;
    source->setPreviousKeyFrame(id, id - 1);
    // Neighbours are 1 apart along x and not turned, so the earlier key frame lies at x = -1 seen
    // from the later.
    slam::makeVioConstraint(source->addVioConstraint(id - 1, id),
                            pose(Eigen::Vector3d(-1.0, 0.0, 0.0), 0.0, Eigen::Vector3d::UnitZ()),
                            slam::PoseUncertainty::Constant(0.1f));
  }
  source->beginKeyFrame(5).pose.position = Eigen::Vector3d(5.0, 0.0, 0.0);
  // Key frame 5 gets a predecessor but no VIO constraint, so the test can tell the copying of one
  // from that of the other.
  source->setPreviousKeyFrame(5, 3);
  for (const std::int32_t id : {10, 11, 12}) source->addMapPoint(id).position.x() = id;
  source->addPendingMapPoint(13).position.x() = 13.0;
  source->addDescriptor32(11, tracker::BinaryDescriptor32());
  const std::vector<std::pair<std::int32_t, std::int32_t>> observations = {
      {1, 10}, {1, 11}, {2, 10}, {2, 12}, {3, 11}, {4, 11}, {5, 13}};
  for (const auto& [keyFrameId, pointId] : observations) {
    // The depth follows from the point id, such as 5.5 for point 11, so an observation copied to
    // the wrong point would show.
    observe(*source, keyFrameId, pointId, 0.5f * pointId);
  }
  for (const auto& [a, b] :
       std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 3}, {2, 4}, {1, 2}, {3, 2}}) {
    // The weight spells out the pair: 1 and 2 give 0.1 * 12 = 1.2.
    source->addKeyFrameLink(a, b).weight = 0.1 * (10 * a + b);
  }
  for (const std::int32_t keyFrameId : {1, 2}) {
    source->addLandmark(keyFrameId).corners.assign(4, Eigen::Vector3d::Ones());
    source->addLandmarkObservation(keyFrameId, keyFrameId).cameraId = 0;
  }

  OptimizationProblem problem;
  problem.entries = {{kKeyFrame, 1},
                     {kKeyFrame, 2},
                     {kKeyFrame, 3},
                     {kKeyFrame, 5},
                     {kCamera, 0},
                     {kPoint, 10},
                     {kPoint, 11},
                     {kPoint, 13}};
  problem.fixed = {{kKeyFrame, 1}, {kKeyFrame, 3}, {kPoint, 10}};
  const auto working = slam::Map::create();
  // Camera 7 and key frame 9 are old content, which the copy must remove before it fills the map.
  addPlainCamera(*working, 7);
  working->addKeyFrame(9);

  OptimizationProblem::copyVariables(problem, *source, *working);

  EXPECT_EQ(working->keyFrameCount(), 4u);
  // Key frame 5 was pending in the source and arrives as an ordinary key frame; so does pending
  // point 13 as an ordinary point.
  EXPECT_EQ(working->pendingKeyFrame(), nullptr);
  EXPECT_EQ(working->keyFrame(5, false).pose.position.x(), 5.0);
  EXPECT_EQ(working->cameraIds(), std::vector<std::int32_t>{0});
  // The working map has a camera model object of its own, so changing it does not change the
  // source's.
  EXPECT_NE(working->camera(0).model.get(), source->camera(0).model.get());
  EXPECT_EQ(working->mapPointCount(), 3u);
  EXPECT_EQ(working->mapPoint(13, false).position.x(), 13.0);
  EXPECT_TRUE(working->hasDescriptors(11));
  EXPECT_FALSE(working->hasDescriptors(10));

  // The chain is rebuilt inside the working map, where both ends are there.
  EXPECT_EQ(working->keyFrame(1, false).previous, nullptr);
  EXPECT_EQ(working->keyFrame(2, false).previous, &working->keyFrame(1, false));
  EXPECT_EQ(working->keyFrame(3, false).previous, &working->keyFrame(2, false));
  EXPECT_EQ(working->keyFrame(5, false).previous, &working->keyFrame(3, false));
  EXPECT_TRUE(working->hasVioConstraint(1, 2));
  EXPECT_TRUE(working->hasVioConstraint(2, 3));
  EXPECT_EQ(working->vioConstraint(2, 3).uncertainty, slam::PoseUncertainty::Constant(0.1f));
  EXPECT_FALSE(working->hasVioConstraint(3, 5));  // there was none

  struct Expected {
    std::int32_t keyFrameId;
    std::int32_t pointId;
    bool copied;
  };
  // An observation is copied when its key frame and its point are both in the problem and at least
  // one of them is variable. Constant key frame 1 thus keeps its view of variable point 11, and
  // variable key frame 2 its view of constant point 10.
  const Expected expected[] = {
      {1, 10, false},  // constant key frame on a constant point
      {1, 11, true},
      {2, 10, true},
      {2, 12, false},  // point outside the problem
      {3, 11, true},
      {5, 13, true},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::to_string(e.keyFrameId) + " sees " + std::to_string(e.pointId));
    // Leaves the test on a mismatch, before an observation that is not there is read.
    ASSERT_EQ(working->hasObservation(e.keyFrameId, e.pointId), e.copied);
    if (e.copied) {
      EXPECT_EQ(working->observation(e.keyFrameId, e.pointId).depth, 0.5f * e.pointId);
    }
  }

  // Links between two constant key frames and links leaving the problem are left out.
  EXPECT_FALSE(working->hasKeyFrameLink(1, 3));
  EXPECT_FALSE(working->hasKeyFrameLink(2, 4));
  // Key frame 1 is constant but 2 is not, so this link still constrains something.
  EXPECT_TRUE(working->hasKeyFrameLink(1, 2));
  EXPECT_DOUBLE_EQ(working->findOrCreateKeyFrameLink(1, 2).weight, 1.2);
  EXPECT_TRUE(working->hasKeyFrameLink(3, 2));

  // Only variable key frames bring their landmarks.
  EXPECT_FALSE(working->hasLandmark(1));
  EXPECT_TRUE(working->hasLandmark(2));
  EXPECT_EQ(working->landmark(2).corners.size(), 4u);
  EXPECT_TRUE(working->hasLandmarkObservation(2, 2));
}

// Key frame 1 at the origin sees point 10 straight ahead at 2 m and point 11 without depth; the
// solved copy of the key frame moved, and the gate decides whether the points follow it rigidly.
TEST(OptimizationProblem, ApplyResultsDragsPointsOfKeyFramesThatMovedPastTheGate) {
  struct Case {
    const char* name;
    util::RigidPose solvedPose;
    bool fixed;
    bool drags;
  };
  const Eigen::Vector3d axis(0.3, 1.0, 0.2);
  // Either limit is enough: 2 cm without a turn drags the points, and so does a turn of 2 degrees
  // on the spot, while 5 mm with 0.5 degrees stays under both. A move of just the 1 cm limit
  // already drags. A constant key frame drags nothing, however far its solved pose lies from the
  // old one.
  const Case cases[] = {
      {"still", util::RigidPose(), false, false},
      {"5 mm and 0.5 degrees", pose({0.005, 0.0, 0.0}, 0.5 * kDegree, axis), false, false},
      {"2 cm", pose({0.0, 0.02, 0.0}, 0.0, axis), false, true},
      {"1 cm exactly", pose({0.0, 0.0, 0.01}, 0.0, axis), false, true},
      {"2 degrees", pose({0.0, 0.0, 0.0}, 2.0 * kDegree, axis), false, true},
      {"constant, 2 cm", pose({0.0, 0.02, 0.0}, 0.0, axis), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = slam::Map::create();
    addPlainCamera(*target, 0);
    // Moved and turned, so a point carried along the map's axes instead of the key frame's would
    // end up in the wrong place.
    target->addKeyFrame(1).pose = pose({1.0, 2.0, 3.0}, 30.0 * kDegree, {0.0, 0.0, 1.0});
    // The turn about z leaves the z axis alone, so this is (1, 2, 3) + (0, 0, 2) = (1, 2, 5).
    const Eigen::Vector3d onRay =
        target->keyFrame(1, false).pose.orientation * Eigen::Vector3d(0.0, 0.0, 2.0) +
        target->keyFrame(1, false).pose.position;
    target->addMapPoint(10).position = onRay;
    observe(*target, 1, 10, 2.0f);
    target->addMapPoint(11).position = onRay + Eigen::Vector3d(0.5, 0.0, 0.0);
    // Has no depth to be placed by, but a rigid move needs none: the point follows the motion of
    // its key frame.
    observe(*target, 1, 11);

    OptimizationProblem problem;
    problem.entries = {{kKeyFrame, 1}, {kCamera, 0}};
    if (c.fixed) problem.fixed.insert({kKeyFrame, 1});
    const auto solved = slam::Map::create();
    // Copied before the solved pose is changed, so the target keeps the old pose, against which
    // the move is measured.
    OptimizationProblem::copyVariables(problem, *target, *solved);
    slam::KeyFrame& solvedKeyFrame = solved->keyFrame(1, false);
    solvedKeyFrame.pose = util::RigidPose::compose(solvedKeyFrame.pose, c.solvedPose);

    const Eigen::Vector3d before10 = target->mapPoint(10, false).position;
    const Eigen::Vector3d before11 = target->mapPoint(11, false).position;
    slam::ApplyResultsOptions options;
    options.solvedMap = solved.get();
    options.targetMap = target.get();
    options.minTranslation = 0.01f;
    options.minRotationDegrees = 1.0f;
    options.rigid = true;
    OptimizationProblem::applyResults(problem, options);

    // A tolerance of 0 asks for the solved pose itself, in the cases under the gate too: the gate
    // holds back points, not the key frame.
    EXPECT_THAT(target->keyFrame(1, false).pose, testsupport::IsNearPose(solvedKeyFrame.pose, 0.0));
    // Attached points keep their place in the key frame.
    const util::RigidPose& moved = solvedKeyFrame.pose;
    // A dragged point is still 2 m along the key frame's z axis, so its new position is that
    // offset taken through the solved pose.
    const Eigen::Vector3d expected10 =
        c.drags
            ? Eigen::Vector3d(moved.orientation * Eigen::Vector3d(0.0, 0.0, 2.0) + moved.position)
            : before10;
    EXPECT_TRUE(target->mapPoint(10, false).position.isApprox(expected10, 1e-9))
        << target->mapPoint(10, false).position.transpose();
    EXPECT_EQ(target->mapPoint(11, false).position != before11, c.drags);
  }
}

// One map solved in place: the points a key frame sees but that were no variables go back to
// their stored depth along their first key point's ray, once, by the first key frame that sees
// them; a constant key frame listed first holds its points where they are.
TEST(OptimizationProblem, ApplyResultsInPlaceReplacesPointsFromTheirDepth) {
  const auto map = slam::Map::create();
  addPlainCamera(*map, 0);
  // A camera's pose leads from the key frame to the camera, so with no turn a position of -0.1
  // puts its centre at x = +0.1 in the key frame.
  map->addCamera(1).pose.position = Eigen::Vector3d(-0.1, 0.0, 0.0);
  map->camera(1).model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
  const util::RigidPose keyFramePose = pose({1.0, 0.0, 0.5}, 0.4, {0.0, 1.0, 0.0});
  map->addKeyFrame(1).pose = keyFramePose;
  map->addKeyFrame(2).pose = pose({-1.0, 0.0, 0.0}, 0.0, {0.0, 1.0, 0.0});
  // Far from every position the depths would give, so a point that stayed cannot pass for one that
  // was placed anew.
  const Eigen::Vector3d away(9.0, 9.0, 9.0);
  for (const std::int32_t id : {10, 11, 12, 13, 14}) map->addMapPoint(id).position = away;
  observe(*map, 1, 10, 2.0f, {0.1f, -0.2f});
  observe(*map, 1, 11);        // no depth: stays
  observe(*map, 1, 12, 2.0f);  // a variable: not re-placed
  observe(*map, 1, 13, 2.0f);  // reached first by the constant key frame
  observe(*map, 2, 13, 1.0f);
  slam::Observation& secondCamera = observe(*map, 1, 14, 3.0f);
  secondCamera.keyPoints.front().cameraId = 1;  // the ray starts at camera 1's centre

  OptimizationProblem problem;
  // The order counts: key frame 2 comes first and claims point 13. With key frame 1 ahead, the
  // point would be placed from the depth of 2.0 stored there.
  problem.entries = {{kPoint, 12}, {kKeyFrame, 2}, {kKeyFrame, 1}};
  problem.fixed.insert({kKeyFrame, 2});
  slam::ApplyResultsOptions options;
  // With one map for both there is no earlier pose left to measure a move against, so points are
  // placed from their stored depth instead.
  options.solvedMap = map.get();
  options.targetMap = map.get();
  OptimizationProblem::applyResults(problem, options);

  // Depth is measured along the ray, not along z, hence the unit vector. The ray (0.1, -0.2, 1) is
  // about 1.025 long, so a depth of 2.0 puts the point at about z = 1.95 in the key frame.
  const Eigen::Vector3d bearing = Eigen::Vector3d(0.1, -0.2, 1.0).normalized();
  EXPECT_TRUE(map->mapPoint(10, false).position.isApprox(
      keyFramePose.orientation * (2.0 * bearing) + keyFramePose.position, 1e-6));
  EXPECT_EQ(map->mapPoint(11, false).position, away);
  EXPECT_EQ(map->mapPoint(12, false).position, away);
  EXPECT_EQ(map->mapPoint(13, false).position, away);
  const Eigen::Vector3d cameraCentre(0.1, 0.0, 0.0);  // camera 1 in the key frame
  // The key point is zero and camera 1 is not turned, so the ray runs along z and the point lies
  // at (0.1, 0, 3) in the key frame.
  EXPECT_TRUE(map->mapPoint(14, false).position.isApprox(
      keyFramePose.orientation * (cameraCentre + Eigen::Vector3d(0.0, 0.0, 3.0)) +
          keyFramePose.position,
      1e-6));
  // Lists points that were dealt with, not just those that moved: 11, 12 and 13 are in it though
  // they stayed where they were.
  EXPECT_THAT(options.handledPoints, testing::UnorderedElementsAre(10, 11, 12, 13, 14));
}

TEST(OptimizationProblem, ApplyResultsCopiesVariablePointsAndClampsLinkWeights) {
  const auto solved = slam::Map::create();
  const auto target = slam::Map::create();
  // Both maps start out alike, so any later difference in the target must have come from the
  // solved map.
  for (slam::Map* map : {solved.get(), target.get()}) {
    addPlainCamera(*map, 0);
    for (const std::int32_t id : {1, 2, 3, 4}) map->addKeyFrame(id);
    for (const std::int32_t id : {10, 11}) map->addMapPoint(id).position = Eigen::Vector3d::Zero();
    map->addKeyFrameLink(1, 2).weight = 1.0;
    map->addKeyFrameLink(1, 3).weight = 1.0;
  }
  solved->camera(0).pose.position = Eigen::Vector3d::Ones();
  solved->mapPoint(10, false).position = Eigen::Vector3d::Ones();
  solved->mapPoint(11, false).position = Eigen::Vector3d::Ones();
  solved->findOrCreateKeyFrameLink(1, 2).weight = 1.7;
  solved->findOrCreateKeyFrameLink(1, 3).weight = -0.2;
  // The target has no link from 1 to 4, which tests how a link new to it is taken over.
  slam::KeyFrameLink& fresh = solved->addKeyFrameLink(1, 4);
  fresh.weight = 1.7;
  fresh.relativePose.position = Eigen::Vector3d(0.0, 0.0, 4.0);
  solved->findOrCreateKeyFrameLink(1, 2).relativePose.position = Eigen::Vector3d::Ones();

  OptimizationProblem problem;
  problem.entries = {{kCamera, 0}, {kPoint, 10}, {kPoint, 11}, {kKeyFrame, 1}};
  // Point 11 is constant, so its solved position of (1, 1, 1) must not reach the target.
  problem.fixed.insert({kPoint, 11});
  slam::ApplyResultsOptions options;
  options.solvedMap = solved.get();
  options.targetMap = target.get();
  OptimizationProblem::applyResults(problem, options);

  EXPECT_EQ(target->mapPoint(10, false).position, Eigen::Vector3d::Ones());
  EXPECT_EQ(target->mapPoint(11, false).position, Eigen::Vector3d::Zero());
  // The camera keeps its old pose although it is a variable of the problem and the solved map
  // holds another.
  EXPECT_EQ(target->camera(0).pose.position, Eigen::Vector3d::Zero());
  // A link the target already has takes over only the weight, held to the range 0 to 1: 1.7
  // becomes 1 and -0.2 becomes 0. Its relative pose stays as it was.
  EXPECT_EQ(target->findOrCreateKeyFrameLink(1, 2).weight, 1.0);
  EXPECT_EQ(target->findOrCreateKeyFrameLink(1, 2).relativePose.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(target->findOrCreateKeyFrameLink(1, 3).weight, 0.0);
  ASSERT_TRUE(target->hasKeyFrameLink(1, 4));
  // A link new to the target is copied whole, so its weight of 1.7 is not held to that range and
  // its relative pose comes along.
  EXPECT_EQ(target->findOrCreateKeyFrameLink(1, 4).weight, 1.7);
  EXPECT_EQ(target->findOrCreateKeyFrameLink(1, 4).relativePose.position.z(), 4.0);
}

}  // namespace
