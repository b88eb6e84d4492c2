// The landmark monitor and the localization, with a loop closer and a detector that answer from a
// script.

#include "slam/landmark_monitor.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/localization.hpp"
#include "slam/loop_closer.hpp"
#include "slam/loop_closure_detector.hpp"
#include "slam/map.hpp"

#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::IsNearPose;

// Tests how the landmark monitor and the localization change a small in-memory map, with their
// collaborators replaced by scripted fakes. The loop closer fake plays back queued answers and the
// detector fake hands out a preset match list and pose; neither touches the map, so pose changes
// seen in a test come from the monitor or the localization. Each fixture builds a map with
// committed key frames and one pending key frame, which is the one the code under test works on.
// Tests set parameters before creating the object under test, but may script the fakes afterwards.
class ScriptedLoopCloser final : public slam::LoopCloser {
 public:
  bool closeLoop(slam::Map&,
                 const slam::KeyFrame&,
                 const slam::KeyFrame&,
                 const util::RigidPose*,
                 const std::vector<cv::DMatch>&,
                 slam::LoopClosureStats&) override {
    return false;
  }
  bool closeLoopWithLandmarks(slam::Map&,
                              const slam::KeyFrame&,
                              slam::LoopClosureStats& stats) override {
    // Each call uses up one queued answer, and an empty queue answers false, so a test that queues
    // nothing gets failed closures. The address of the stats is kept to show that the caller's own
    // object is passed through, not a copy.
    ++calls;
    statsSeen = &stats;
    const bool answer = answers.empty() ? false : answers.front();
    if (!answers.empty()) answers.pop_front();
    return answer;
  }

  std::deque<bool> answers;
  int calls = 0;
  const slam::LoopClosureStats* statsSeen = nullptr;
};

// The yaw is in radians about the z axis, so these poses have no tilt.
util::RigidPose poseOf(double x, double y, double z, double yaw) {
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(x, y, z),
      Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

// Committed key frames 1 to 3 at distinct poses, key frame 4 pending; landmark 7 is seen by key
// frame 1 and, when `pendingSees`, by the pending key frame.
class LandmarkMonitorTest : public testing::Test {
 protected:
  // One landmark observation exists after this, from key frame 1. The pending key frame sees no
  // landmark until a test calls pendingSees, which raises the count to two.
  LandmarkMonitorTest() {
    for (std::int32_t id = 1; id <= 3; ++id) {
      map_->addKeyFrame(id).pose = poseOf(id, 0.5 * id, 0.1 * id, 0.2 * id);
    }
    slam::KeyFrame& pending = map_->beginKeyFrame(4);
    map_->setPreviousKeyFrame(4, 3);
    pending.pose = poseOf(4.0, 2.0, 0.4, 0.8);
    map_->addLandmark(7).pose = poseOf(5.0, 5.0, 1.0, 1.5);
    map_->addLandmarkObservation(1, 7);
  }

  // The tag pose is the key frame's pose in the landmark's frame: landmark pose times tag pose
  // gives the key frame in the map. The anchoring test repeats these four numbers, so change both
  // together.
  void pendingSees() {
    slam::LandmarkObservation& observation = map_->addLandmarkObservation(4, 7);
    observation.tagPose = poseOf(0.1, -0.2, 2.0, -0.3);
  }

  odometry::SlamLandmarkParameters parameters_;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  // Monitors refer to this object, which is why answers queued after create still reach them. As a
  // fixture member it outlives the monitors local to each test.
  ScriptedLoopCloser closer_;
  slam::LoopClosureCandidate candidate_;
  slam::LoopClosureStats stats_;
};

TEST_F(LandmarkMonitorTest, KeyFramesWithoutLandmarksNeverCount) {
  const auto monitor = slam::LandmarkMonitor::create(parameters_, closer_);
  slam::KeyFrame loop;
  for (int i = 0; i < 20; ++i) {
    // Set again on every pass because the check is expected to clear it, even when the pending key
    // frame sees no landmark and the closer is not asked.
    candidate_.loopKeyFrame = &loop;
    EXPECT_FALSE(monitor->checkKeyFrame(*map_, candidate_, stats_));
    EXPECT_EQ(candidate_.loopKeyFrame, nullptr);
    EXPECT_FALSE(monitor->shouldResetMap(*map_));
  }
  EXPECT_EQ(closer_.calls, 0);
  EXPECT_FALSE(monitor->state());
}

// Two landmark observations in the map, three needed: no anchoring, no closure, no failure.
TEST_F(LandmarkMonitorTest, TooFewLandmarkObservationsLeaveTheMapAlone) {
  pendingSees();
  // A copy, not a reference, so that a change to the key frame's pose in the map would show in the
  // comparison.
  const util::RigidPose first = map_->keyFrame(1, false).pose;
  const auto monitor = slam::LandmarkMonitor::create(parameters_, closer_);
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(monitor->checkKeyFrame(*map_, candidate_, stats_));
  }
  EXPECT_EQ(closer_.calls, 0);
  EXPECT_FALSE(monitor->shouldResetMap(*map_));
  EXPECT_THAT(map_->keyFrame(1, false).pose, IsNearPose(first, 0.0));
}

// The first anchoring puts the pending key frame where the tag says and moves every committed key
// frame by one rigid transform.
TEST_F(LandmarkMonitorTest, AnchoringMovesAllKeyFramesRigidly) {
  // The map holds exactly two landmark observations here, so a minimum of two is just met.
  parameters_.landmarkMinInliers = 2;
  pendingSees();
  // Filled in ascending id order, so before[id - 1] below is the old pose of key frame id.
  std::vector<util::RigidPose> before;
  for (const auto& [id, keyFrame] : map_->keyFrames()) before.push_back(keyFrame.pose);
  const util::RigidPose pendingBefore = map_->pendingKeyFrame()->pose;
  closer_.answers = {true};
  const auto monitor = slam::LandmarkMonitor::create(parameters_, closer_);
  ASSERT_TRUE(monitor->checkKeyFrame(*map_, candidate_, stats_));
  EXPECT_EQ(closer_.statsSeen, &stats_);
  EXPECT_TRUE(monitor->state());

  const util::RigidPose expected = map_->landmark(7).pose * poseOf(0.1, -0.2, 2.0, -0.3);
  const slam::KeyFrame& pending = *map_->pendingKeyFrame();
  EXPECT_THAT(pending.pose, IsNearPose(expected, 1e-12));
  for (std::int32_t id = 1; id <= 3; ++id) {
    // A common rigid transform T cancels in the relative pose: (T * P)^-1 * (T * K) = P^-1 * K.
    // Equal relative poses before and after therefore prove that all key frames moved together.
    const util::RigidPose relative = pending.pose.inverse() * map_->keyFrame(id, false).pose;
    EXPECT_THAT(relative, IsNearPose(pendingBefore.inverse() * before[id - 1], 1e-12));
  }

  // Once anchored, the map is not moved again.
  map_->pendingKeyFrame()->pose = pendingBefore;
  // The pending key frame is back at its old pose, away from where the tag puts it, so a second
  // anchoring would show. The failed closure must not clear the anchored state either.
  closer_.answers = {false};
  EXPECT_FALSE(monitor->checkKeyFrame(*map_, candidate_, stats_));
  EXPECT_THAT(map_->pendingKeyFrame()->pose, IsNearPose(pendingBefore, 0.0));
  EXPECT_TRUE(monitor->state());
}

TEST_F(LandmarkMonitorTest, ResetsAfterTheConfiguredFailuresInARow) {
  // With no minimum, the two observations suffice and every check reaches the closer.
  parameters_.landmarkMinInliers = 0;
  pendingSees();
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::string answers;  // f: the closure fails, s: it succeeds
    std::string resets;   // after each answer: r when shouldResetMap says so
  };
  // With a limit of 10, the tenth failure gives the first r and the twentieth the second, so
  // counting starts over after a reset is reported. In the second case nine failures, a success
  // and ten failures put the only r at position 20: the success cleared the nine.
  const Case cases[] = {
      {"ten failures", 10, "ffffffffffffffffffff", ".........r.........r"},
      {"a success between", 10, "fffffffffsffffffffff", "...................r"},
      {"never with 0", 0, "fffffffffffffffffff", "..................."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.landmarkResetMapOnNConsecutiveFails = c.limit;
    // A new monitor for each case starts with no failures counted; the map is shared by the cases.
    const auto monitor = slam::LandmarkMonitor::create(parameters_, closer_);
    std::string resets;
    for (const char answer : c.answers) {
      closer_.answers = {answer == 's'};
      EXPECT_EQ(monitor->checkKeyFrame(*map_, candidate_, stats_), answer == 's');
      // Asked once after every check, so each character of the result lines up with one answer.
      resets += monitor->shouldResetMap(*map_) ? 'r' : '.';
    }
    EXPECT_EQ(resets, c.resets);
  }

  // Without committed key frames there is nothing to reset.
  auto empty = slam::Map::create();
  empty->beginKeyFrame(1);
  empty->addLandmark(7);
  empty->addLandmarkObservation(1, 7);
  // A single failure would reach this limit, so only the lack of committed key frames can hold the
  // reset back.
  parameters_.landmarkResetMapOnNConsecutiveFails = 1;
  const auto monitor = slam::LandmarkMonitor::create(parameters_, closer_);
  closer_.answers = {false};
  EXPECT_FALSE(monitor->checkKeyFrame(*empty, candidate_, stats_));
  EXPECT_FALSE(monitor->shouldResetMap(*empty));
}

TEST_F(LandmarkMonitorTest, NothingHappensWithoutAPendingKeyFrame) {
  map_->discardPendingKeyFrame();
  const auto monitor = slam::LandmarkMonitor::create(parameters_, closer_);
  EXPECT_FALSE(monitor->checkKeyFrame(*map_, candidate_, stats_));
  EXPECT_EQ(closer_.calls, 0);
}

class ScriptedDetector final : public slam::LoopClosureDetector {
 public:
  void detect(slam::Map&,
              const slam::KeyFrame&,
              const slam::Camera&,
              bool,
              bool,
              slam::LoopClosureCandidate&) override {}
  // The pose is handed out even when there are no matches, which lets a test check that the
  // localization does not act on a pose alone.
  void localize(slam::Map&,
                const slam::KeyFrame& keyFrame,
                const slam::Camera&,
                slam::LoopClosureCandidate& out) override {
    ++calls;
    localizedId = keyFrame.id;
    out.matches = matches;
    out.correctedPose = pose;
  }
  cv::Mat debugImage(const cv::Mat& image) override { return image.clone(); }

  std::vector<cv::DMatch> matches;
  util::RigidPose pose;
  int calls = 0;
  std::int32_t localizedId = 0;
};

// A loaded map (key frame 1 seeing map point 10) and a pending key frame 2 seeing map point 10
// and its new map point 20 at depth 2 straight ahead.
class LocalizationTest : public testing::Test {
 protected:
  // The pending key frame starts with equal map and odometry poses and no rotation. Point 20 at
  // (0.5, 0.5, 2.0) is thus its position plus depth 2 along z, in agreement with the key point at
  // (0, 0).
  LocalizationTest() {
    slam::Camera& camera = map_->addCamera(0);
    camera.model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
    map_->addKeyFrame(1);
    map_->addMapPoint(10).position = Eigen::Vector3d(1.0, 2.0, 3.0);
    map_->addObservation(1, 10);
    slam::KeyFrame& pending = map_->beginKeyFrame(2);
    pending.pose = poseOf(0.5, 0.5, 0.0, 0.0);
    pending.vioPose = pending.pose;
    for (const std::int32_t id : {10, 20}) {
      // The point has to be in the map before the observation of it is added below.
      if (id == 20) map_->addPendingMapPoint(20).position = Eigen::Vector3d(0.5, 0.5, 2.0);
      slam::Observation& observation = map_->addObservation(2, id);
      observation.depth = 2.0f;
      observation.keyPoints = {{0, 0.0f, 0.0f}};
    }
  }

  odometry::SlamLoopClosureParameters parameters_;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  ScriptedDetector detector_;
  slam::LoopClosureCandidate candidate_;
};

TEST_F(LocalizationTest, KeepsTheKeyFrameWhenTheDetectorFindsNothing) {
  const auto localization = slam::Localization::create(detector_, parameters_);
  // A pose far from the current one, so that applying it without matches could not go unnoticed.
  detector_.pose = poseOf(9.0, 9.0, 9.0, 1.0);
  EXPECT_FALSE(localization->localize(*map_, map_->camera(0), candidate_));
  EXPECT_EQ(detector_.localizedId, 2);
  const slam::KeyFrame& pending = *map_->pendingKeyFrame();
  EXPECT_THAT(pending.pose, IsNearPose(poseOf(0.5, 0.5, 0.0, 0.0), 0.0));
  EXPECT_FALSE(pending.vioPrior);
  EXPECT_EQ(map_->mapPoint(20, true).position, Eigen::Vector3d(0.5, 0.5, 2.0));
}

TEST_F(LocalizationTest, MovesTheKeyFrameAndItsNewMapPoints) {
  const auto localization = slam::Localization::create(detector_, parameters_);
  // The match pairs the key frame's own point 20 with the old point 10.
  detector_.matches = {cv::DMatch(20, 10, 1.0f)};
  // Turning about z leaves the viewing direction along z, so point 20 should land at (3, -1, 0.5)
  // + (0, 0, 2) = (3, -1, 2.5).
  detector_.pose = poseOf(3.0, -1.0, 0.5, M_PI / 2);
  // The pending key frame also observes the committed point 10, which brings the warning. The
  // exact comparison allows it once and no other output.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(localization->localize(*map_, map_->camera(0), candidate_));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: unexpected existing map point in localization\n");
  const slam::KeyFrame& pending = *map_->pendingKeyFrame();
  EXPECT_THAT(pending.pose, IsNearPose(detector_.pose, 0.0));
  EXPECT_THAT(pending.vioPose, IsNearPose(detector_.pose, 0.0));
  EXPECT_TRUE(pending.vioPrior);
  EXPECT_EQ(candidate_.matches.size(), 1u);
  // Straight ahead at depth 2 from the new pose; the committed point stays where it was.
  EXPECT_TRUE(map_->mapPoint(20, true).position.isApprox(Eigen::Vector3d(3.0, -1.0, 2.5), 1e-12));
  EXPECT_EQ(map_->mapPoint(10, true).position, Eigen::Vector3d(1.0, 2.0, 3.0));
}

// The odometry fixes the key frame's vertical axis: an estimate tilted against it by more than a
// loop closure may tilt a key frame (3 degrees) is refused and changes nothing; the heading is
// free.
TEST_F(LocalizationTest, RefusesAnEstimateTiltedAgainstTheOdometry) {
  const auto localization = slam::Localization::create(detector_, parameters_);
  struct Case {
    double tiltDegrees;
    bool accepted;
  };
  // Refusals first: they leave the fixture's key frame as it was.
  for (const Case c : {Case{15.0, false}, Case{3.5, false}, Case{2.5, true}}) {
    SCOPED_TRACE(c.tiltDegrees);
    detector_.matches = {cv::DMatch(20, 10, 1.0f)};
    // The odometry orientation is the identity, and the heading of 2 radians is applied on the
    // left, about the vertical. The angle between the two vertical axes is therefore just the tilt
    // about the horizontal unit axis (0.6, 0.8, 0): 3.5 degrees exceeds the limit of 3, 2.5 does
    // not.
    detector_.pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(3.0, -1.0, 0.5),
        Eigen::Quaterniond(
            Eigen::AngleAxisd(2.0, Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(c.tiltDegrees * M_PI / 180.0, Eigen::Vector3d(0.6, 0.8, 0.0))));
    testing::internal::CaptureStderr();
    EXPECT_EQ(localization->localize(*map_, map_->camera(0), candidate_), c.accepted);
    // Ends the capture, which must happen before the next pass starts another. The text is
    // dropped, as the warning is checked in the test above.
    testing::internal::GetCapturedStderr();
    const slam::KeyFrame& pending = *map_->pendingKeyFrame();
    if (c.accepted) {
      EXPECT_THAT(pending.pose, IsNearPose(detector_.pose, 0.0));
      EXPECT_EQ(candidate_.matches.size(), 1u);
    } else {
      EXPECT_THAT(pending.pose, IsNearPose(poseOf(0.5, 0.5, 0.0, 0.0), 0.0));
      EXPECT_THAT(pending.vioPose, IsNearPose(poseOf(0.5, 0.5, 0.0, 0.0), 0.0));
      EXPECT_FALSE(pending.vioPrior);
      // The detector did write a match into the candidate, so an empty list shows that the refusal
      // clears it.
      EXPECT_TRUE(candidate_.matches.empty());
      EXPECT_EQ(map_->mapPoint(20, true).position, Eigen::Vector3d(0.5, 0.5, 2.0));
    }
  }
}

TEST_F(LocalizationTest, NeedsAPendingKeyFrame) {
  map_->discardPendingKeyFrame();
  const auto localization = slam::Localization::create(detector_, parameters_);
  // The detector would report a match if asked, so the false result and zero calls show that the
  // missing key frame is noticed first.
  detector_.matches = {cv::DMatch(20, 10, 1.0f)};
  EXPECT_FALSE(localization->localize(*map_, map_->camera(0), candidate_));
  EXPECT_EQ(detector_.calls, 0);
}

}  // namespace
