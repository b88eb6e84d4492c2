#include "slam/loop_closure_detector.hpp"

#include "codegen/slam_loop_detection_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"

#include "mock_debug_publisher.hpp"
#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using testing::_;

// Scene point i is own map point kOwn + i of the current key frame and old map point kOld + i of
// older key frames, in old map coordinates, which are `oldFromCurrent_` apart from the current
// ones (the drift the loop corrects). Both carry the point's descriptor.
constexpr std::int32_t kOwn = 1000;
constexpr std::int32_t kOld = 2000;
constexpr int kPoints = 120;

class LoopClosureDetectorTest : public testing::Test {
 protected:
  LoopClosureDetectorTest() {
    resetMap();
    pose_ = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(3.0, -1.0, 1.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(2.0, Eigen::Vector3d(0.1, 0.9, -0.3).normalized())));
    oldFromCurrent_ = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.5, 0.3, -0.1),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())));
    std::mt19937 random(11);
    std::uniform_real_distribution<double> lateral(-0.5, 0.5);
    std::uniform_real_distribution<double> depth(2.0, 5.0);
    for (int i = 0; i < kPoints; ++i) {
      const double z = depth(random);
      points_.push_back(pose_.orientation *
                            Eigen::Vector3d(lateral(random) * z, lateral(random) * z, z) +
                        pose_.position);
      tracker::BinaryDescriptor32 descriptor;
      for (std::uint8_t& byte : descriptor.bytes) byte = static_cast<std::uint8_t>(random());
      descriptors_.push_back(descriptor);
    }
    ON_CALL(publisher_, setLoopClosureState(_)).WillByDefault([this](int state) {
      states_.push_back(state);
    });
  }

  // A map holding only camera 0, the key frames' own.
  void resetMap() {
    map_ = slam::Map::create();
    slam::Camera& camera = map_->addCamera(0);
    const double intrinsics[4] = {400.0, 400.0, 320.0, 240.0};
    camera.model = slam::CameraModel::create(slam::CameraModel::kPinhole, intrinsics, 4);
    states_.clear();
  }

  const slam::Camera& camera() const { return map_->camera(0); }

  // An old key frame at the current key frame's place in old coordinates, observing old points
  // `first` to `last` - 1; `descriptors` false gives them the opposite descriptors (every bit
  // differs).
  void addOldKeyFrame(
      std::int32_t id, double time, int first = 0, int last = kPoints, bool descriptors = true) {
    slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.pose = oldFromCurrent_ * pose_;
    for (int i = first; i < last; ++i) {
      const std::int32_t old = kOld + i;
      if (!map_->hasMapPoint(old, false)) {
        map_->addMapPoint(old).position =
            oldFromCurrent_.orientation * points_[i] + oldFromCurrent_.position;
        tracker::BinaryDescriptor32 descriptor = descriptors_[i];
        if (!descriptors) {
          for (std::uint8_t& byte : descriptor.bytes) byte = static_cast<std::uint8_t>(~byte);
        }
        map_->addDescriptor32(old, descriptor);
      }
      map_->addObservation(id, old);
    }
  }

  // The current key frame (pending with `pending`) at `pose_`, observing own points `first` to
  // `last` - 1 through camera 0.
  slam::KeyFrame& addCurrentKeyFrame(
      std::int32_t id, double time, int first = 0, int last = kPoints, bool pending = false) {
    slam::KeyFrame& keyFrame = pending ? map_->beginKeyFrame(id) : map_->addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.pose = pose_;
    for (int i = first; i < last; ++i) {
      const std::int32_t own = kOwn + i;
      slam::MapPoint& point = pending ? map_->addPendingMapPoint(own) : map_->addMapPoint(own);
      point.position = points_[i];
      map_->addDescriptor32(own, descriptors_[i]);
      Eigen::Vector2f pixel;
      EXPECT_TRUE(
          slam::projectToPixel(*camera().model,
                               pose_.inverse().orientation * points_[i] + pose_.inverse().position,
                               pixel));
      map_->addObservation(id, own).keyPoints = {{0, pixel.x(), pixel.y()}};
    }
    return map_->keyFrame(id, pending);
  }

  std::unique_ptr<slam::LoopClosureDetector> detector() {
    return slam::LoopClosureDetector::create(
        support::defaultPart<odometry::SlamLoopClosureParameters>(),
        detection_,
        support::defaultPart<odometry::SlamFeatureParameters>(),
        support::trackerSettings(),
        &publisher_);
  }

  // The current key frame's pose in old map coordinates.
  util::RigidPose correctedPose() const { return oldFromCurrent_ * pose_; }

  odometry::SlamLoopDetectionParameters detection_;
  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  testing::NiceMock<slam_test::MockDebugPublisher> publisher_;
  std::vector<int> states_;
  util::RigidPose pose_;
  util::RigidPose oldFromCurrent_;
  std::vector<Eigen::Vector3d> points_;
  std::vector<tracker::BinaryDescriptor32> descriptors_;
  slam::LoopClosureCandidate candidate_;
};

// Each place where detection stops reports its status; a found loop reports none and pairs every
// own point with its old one, placing the key frame in old coordinates.
TEST_F(LoopClosureDetectorTest, ReportsWhereDetectionStops) {
  struct Case {
    const char* name;
    double oldTime;
    int points;
    int consistentDescriptors;  // of the old points
    std::uint32_t minVotes;
    std::vector<int> states;
  };
  const Case cases[] = {
      {"old key frame too recent", 15.5, kPoints, kPoints, 10, {1}},
      {"14 consistent descriptor matches", 0.0, kPoints, 14, 10, {2}},
      {"15 consistent descriptor matches", 0.0, kPoints, 15, 10, {3}},
      {"too few for the refit", 0.0, 50, 50, 10, {4}},
      {"too few votes", 0.0, kPoints, kPoints, kPoints + 1, {5}},
      {"found", 0.0, kPoints, kPoints, kPoints, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMap();
    detection_.minLoopClosureFeatureMatches = c.minVotes;
    addOldKeyFrame(1, c.oldTime, 0, c.consistentDescriptors);
    addOldKeyFrame(2, c.oldTime, c.consistentDescriptors, c.points, false);
    const slam::KeyFrame& keyFrame = addCurrentKeyFrame(10, 20.0, 0, c.points);
    detector()->detect(*map_, keyFrame, this->camera(), false, true, candidate_);
    EXPECT_EQ(states_, c.states);
    if (!c.states.empty()) {
      EXPECT_TRUE(candidate_.matches.empty());
      EXPECT_EQ(candidate_.loopKeyFrame, nullptr);
      continue;
    }
    ASSERT_EQ(candidate_.loopKeyFrame, &map_->keyFrame(1, false));
    std::vector<std::pair<int, int>> pairs;
    for (const cv::DMatch& match : candidate_.matches) {
      pairs.emplace_back(match.queryIdx - kOwn, match.trainIdx - kOld);
      EXPECT_EQ(match.distance, 0.0f);
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < kPoints; ++i) expected.emplace_back(i, i);
    EXPECT_EQ(pairs, expected);
    EXPECT_FALSE(candidate_.matchedFromPose);
    EXPECT_THAT(candidate_.correctedPose, testsupport::IsNearPose(correctedPose(), 5e-3));
    EXPECT_EQ(candidate_.ownMapPointCount, static_cast<std::uint64_t>(kPoints));
    EXPECT_EQ(candidate_.candidateMapPointCount, static_cast<std::uint64_t>(kPoints));
    EXPECT_EQ(candidate_.voteCount, static_cast<std::uint64_t>(kPoints));
  }
}

// An old key frame sharing 50 map points with the key frame sees the same place and offers no
// candidates; one sharing 49 offers its map points, but not those the key frame observes itself.
TEST_F(LoopClosureDetectorTest, LeavesOutCovisibleKeyFramesAndOwnMapPoints) {
  struct Case {
    int shared;
    std::vector<int> states;
    std::uint64_t candidates;
  };
  for (const Case& c : {Case{50, {1}, 0}, Case{49, {}, kPoints}}) {
    SCOPED_TRACE(c.shared);
    resetMap();
    addOldKeyFrame(1, 0.0);
    const slam::KeyFrame& keyFrame = addCurrentKeyFrame(10, 20.0);
    for (int i = 0; i < c.shared; ++i) map_->addObservation(1, kOwn + i);
    detector()->detect(*map_, keyFrame, camera(), false, true, candidate_);
    EXPECT_EQ(states_, c.states);
    EXPECT_EQ(candidate_.candidateMapPointCount, c.candidates);
    EXPECT_EQ(candidate_.matches.size(), c.states.empty() ? kPoints : 0u);
  }
}

// Key frames are walked by id up to the first one less than minLoopClosureElapsedSeconds older
// than the key frame, even when older ones follow.
TEST_F(LoopClosureDetectorTest, StopsAtTheFirstRecentKeyFrame) {
  struct Case {
    double blockingTime;
    std::uint64_t candidates;
  };
  for (const Case& c : {Case{15.5, 0}, Case{14.5, kPoints}}) {
    SCOPED_TRACE(c.blockingTime);
    resetMap();
    addOldKeyFrame(1, 0.0, 0, 0);
    addOldKeyFrame(2, c.blockingTime, 0, 0);
    addOldKeyFrame(3, 1.0);
    const slam::KeyFrame& keyFrame = addCurrentKeyFrame(10, 20.0);
    detector()->detect(*map_, keyFrame, camera(), false, true, candidate_);
    EXPECT_EQ(candidate_.candidateMapPointCount, c.candidates);
    EXPECT_EQ(candidate_.loopKeyFrame, c.candidates == 0 ? nullptr : map_->findKeyFrame(3, false));
  }
}

// The map points of the key frame a detector matched last are no candidates for the next one
// (they are its predecessor's), though an old key frame observes them.
TEST_F(LoopClosureDetectorTest, LeavesOutThePreviousKeyFramesMapPoints) {
  addOldKeyFrame(1, 0.0);
  const slam::KeyFrame& previous = addCurrentKeyFrame(10, 20.0);
  for (int i = 0; i < 20; ++i) map_->addObservation(1, kOwn + i);
  slam::KeyFrame& next = map_->addKeyFrame(11);
  next.time = 21.0;
  next.pose = pose_;

  const auto fresh = detector();
  fresh->detect(*map_, next, camera(), false, true, candidate_);
  EXPECT_EQ(candidate_.candidateMapPointCount, kPoints + 20u);

  const auto used = detector();
  used->detect(*map_, previous, camera(), false, true, candidate_);
  ASSERT_FALSE(candidate_.matches.empty());
  used->detect(*map_, next, camera(), false, true, candidate_);
  EXPECT_EQ(candidate_.candidateMapPointCount, static_cast<std::uint64_t>(kPoints));
}

// The old key frame observing most matched old points wins, the lower id of two with as many.
TEST_F(LoopClosureDetectorTest, VotesForTheKeyFrameSeeingMostMatches) {
  struct Case {
    const char* name;
    int extra;  // old points key frame 3 sees beyond its half
    std::int32_t loopKeyFrame;
  };
  for (const Case& c : {Case{"tie", 0, 2}, Case{"one more", 1, 3}}) {
    SCOPED_TRACE(c.name);
    resetMap();
    addOldKeyFrame(2, 0.0, 0, kPoints / 2);
    addOldKeyFrame(3, 0.0, kPoints / 2 - c.extra, kPoints);
    const slam::KeyFrame& keyFrame = addCurrentKeyFrame(10, 20.0);
    detector()->detect(*map_, keyFrame, camera(), false, true, candidate_);
    ASSERT_NE(candidate_.loopKeyFrame, nullptr);
    EXPECT_EQ(candidate_.loopKeyFrame->id, c.loopKeyFrame);
    EXPECT_EQ(candidate_.voteCount, static_cast<std::uint64_t>(kPoints / 2 + c.extra));
  }
}

// Matching from the key frame's own pose finds the loop only where the drift is small; without
// either way of matching nothing happens.
TEST_F(LoopClosureDetectorTest, MatchesFromTheKeyFramesPoseWhenAsked) {
  struct Case {
    const char* name;
    double driftRadians;
    bool fromPose;
    std::vector<int> states;
    bool found;
  };
  const Case cases[] = {
      {"small drift", 0.01, true, {}, true},
      {"large drift", 0.2, true, {3}, false},
      {"neither way", 0.01, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMap();
    oldFromCurrent_ = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.01, 0.0, 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(c.driftRadians, Eigen::Vector3d::UnitY())));
    addOldKeyFrame(1, 0.0);
    const slam::KeyFrame& keyFrame = addCurrentKeyFrame(10, 20.0);
    detector()->detect(*map_, keyFrame, camera(), c.fromPose, false, candidate_);
    EXPECT_EQ(states_, c.states);
    EXPECT_EQ(candidate_.matches.size(), c.found ? kPoints : 0u);
    EXPECT_EQ(candidate_.matchedFromPose, c.found);
    if (c.found) {
      EXPECT_THAT(candidate_.correctedPose, testsupport::IsNearPose(correctedPose(), 5e-3));
    }
  }
}

// Localisation takes every map point with descriptors and votes for its key frames whatever
// their times: a loaded map's come from another recording, earlier or later on the clock.
TEST_F(LoopClosureDetectorTest, LocalizesAgainstEveryMapPoint) {
  for (const double mapTime : {0.0, 17.0, 20.0, 95.0}) {
    SCOPED_TRACE(mapTime);
    resetMap();
    addOldKeyFrame(1, mapTime);
    map_->addMapPoint(3000);  // without descriptors
    const slam::KeyFrame& keyFrame = addCurrentKeyFrame(20, 20.0, 0, kPoints, true);
    detector()->localize(*map_, keyFrame, camera(), candidate_);
    EXPECT_EQ(states_, std::vector<int>{});
    EXPECT_EQ(candidate_.candidateMapPointCount, static_cast<std::uint64_t>(kPoints));
    EXPECT_EQ(candidate_.loopKeyFrame, map_->findKeyFrame(1, false));
    EXPECT_EQ(candidate_.matches.size(), static_cast<std::size_t>(kPoints));
    EXPECT_THAT(candidate_.correctedPose, testsupport::IsNearPose(correctedPose(), 5e-3));
  }
}

}  // namespace
