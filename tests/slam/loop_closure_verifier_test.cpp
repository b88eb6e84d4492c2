#include "slam/loop_closure_verifier.hpp"

#include "slam/camera_model.hpp"
#include "slam/map.hpp"

#include "mock_debug_publisher.hpp"
#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<int, int>>;  // (own, old) map-point ids

// A key frame that observes its own map points, each of which is also an old map point: the same
// scene point in the coordinates of the old part of the map, which are `oldFromCurrent` apart
// from the current ones. Camera 0 is a turned and shifted pinhole; camera 1 cannot unproject.
class LoopClosureVerifierTest : public testing::Test {
 protected:
  LoopClosureVerifierTest() {
    slam::Camera& camera = map_->addCamera(0);
    camera.pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.05, 0.0, -0.02),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.0, 1.0, 1.0).normalized())));
    const double intrinsics[4] = {400.0, 400.0, 320.0, 240.0};
    camera.model = slam::CameraModel::create(slam::CameraModel::kPinhole, intrinsics, 4);
    const double blind[4] = {0.0, 0.0, 320.0, 240.0};
    map_->addCamera(1).model = slam::CameraModel::create(slam::CameraModel::kPinhole, blind, 4);
    slam::KeyFrame& keyFrame = map_->addKeyFrame(1);
    keyFrame.pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(1.0, -2.0, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, 1.0, -0.2).normalized())));
    oldFromCurrent_ = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.4, -0.3, 0.1),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitZ())));
  }

  const slam::KeyFrame& keyFrame() const { return map_->keyFrame(1, false); }

  util::RigidPose cameraFromMap() const { return map_->camera(0).pose * keyFrame().pose.inverse(); }

  // A scene point 2 to 6 m in front of the camera, current map coordinates.
  Eigen::Vector3d scenePoint() {
    std::uniform_real_distribution<double> lateral(-0.6, 0.6);
    std::uniform_real_distribution<double> depth(2.0, 6.0);
    const double z = depth(random_);
    const Eigen::Vector3d inCamera(lateral(random_) * z, lateral(random_) * z, z);
    const util::RigidPose mapFromCamera = cameraFromMap().inverse();
    return mapFromCamera.orientation * inCamera + mapFromCamera.position;
  }

  // Own map point `ownId` at `point` (unless it exists), observed by the key frame through camera
  // `cameraId`, and old map point `oldId` at the same place in old coordinates (unless it exists).
  void addPair(std::int32_t ownId,
               std::int32_t oldId,
               const Eigen::Vector3d& point,
               std::int32_t cameraId = 0) {
    if (!map_->hasMapPoint(ownId, false)) map_->addMapPoint(ownId).position = point;
    if (!map_->hasObservation(1, ownId)) {
      const util::RigidPose cameraFromMap = this->cameraFromMap();
      Eigen::Vector2f pixel;
      ASSERT_TRUE(slam::projectToPixel(*map_->camera(0).model,
                                       cameraFromMap.orientation * point + cameraFromMap.position,
                                       pixel));
      map_->addObservation(1, ownId).keyPoints = {{cameraId, pixel.x(), pixel.y()}};
    }
    if (!map_->hasMapPoint(oldId, false)) {
      map_->addMapPoint(oldId).position =
          oldFromCurrent_.orientation * point + oldFromCurrent_.position;
    }
  }

  // `count` own map points from id 100 and their old ones from id 200, matched at distances 10,
  // 11, ..., and `outliers` own points from id 300 matched with old points from id 400 placed
  // elsewhere, at distances 10.5, 11.5, ...
  std::vector<cv::DMatch> scene(int count, int outliers) {
    std::vector<cv::DMatch> matches;
    for (int i = 0; i < count; ++i) {
      addPair(100 + i, 200 + i, scenePoint());
      matches.emplace_back(100 + i, 200 + i, -1, 10.0f + i);
    }
    for (int i = 0; i < outliers; ++i) {
      addPair(300 + i, 400 + i, scenePoint());
      map_->mapPoint(400 + i, false).position = scenePoint();
      matches.emplace_back(300 + i, 400 + i, -1, 10.5f + i);
    }
    return matches;
  }

  static Pairs pairsOf(const std::vector<cv::DMatch>& matches) {
    Pairs pairs;
    for (const cv::DMatch& match : matches) pairs.emplace_back(match.queryIdx, match.trainIdx);
    return pairs;
  }

  std::unique_ptr<slam::Map> map_ = slam::Map::create();
  util::RigidPose oldFromCurrent_;
  std::mt19937 random_{5};
};

// loopClosureRansacMinInliers (15) consistent matches among others are enough; 14 are not. The
// estimate maps old coordinates into the camera.
TEST_F(LoopClosureVerifierTest, KeepsTheInliersWhenThereAreEnough) {
  struct Case {
    const char* name;
    int inliers;
    int outliers;
    bool verified;
  };
  const Case cases[] = {
      {"15 of 25", 15, 10, true},
      {"14 of 24", 14, 10, false},
      {"none", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::DMatch> matches = scene(c.inliers, c.outliers);
    slam::LoopClosureVerification verification;
    const auto verifier = slam::LoopClosureVerifier::create(
        support::defaultPart<odometry::SlamLoopDetectionParameters>(),
        support::trackerSettings(),
        nullptr);
    verifier->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
    if (!c.verified) {
      EXPECT_TRUE(matches.empty());
      continue;
    }
    Pairs expected;
    for (int i = 0; i < c.inliers; ++i) expected.emplace_back(100 + i, 200 + i);
    EXPECT_EQ(pairsOf(matches), expected);
    EXPECT_TRUE(verification.success);
    EXPECT_THAT(verification.pose,
                testsupport::IsNearPose(cameraFromMap() * oldFromCurrent_.inverse(), 1e-4));
  }
}

// A wrong match can agree in the image: its old point lies on the camera's ray to the own point,
// nearer or farther. Such inliers are dropped unless the two points lie within a tenth of the own
// point's distance; the image-consistent pose stays.
TEST_F(LoopClosureVerifierTest, DropsInliersWhosePointsLieApartAlongTheRay) {
  std::vector<cv::DMatch> matches = scene(20, 0);
  const Eigen::Vector3d centre = cameraFromMap().inverse().position;
  const double depthFactors[] = {1.3, 0.7, 1.02, 0.97, 1.5};
  for (int i = 0; i < 5; ++i) {
    const Eigen::Vector3d point = scenePoint();
    addPair(300 + i, 400 + i, point);
    map_->mapPoint(400 + i, false).position =
        oldFromCurrent_.orientation * (centre + depthFactors[i] * (point - centre)) +
        oldFromCurrent_.position;
    matches.emplace_back(300 + i, 400 + i, -1, 10.5f + i);
  }
  slam::LoopClosureVerification verification;
  slam::LoopClosureVerifier::create(support::defaultPart<odometry::SlamLoopDetectionParameters>(),
                                    support::trackerSettings(),
                                    nullptr)
      ->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
  Pairs expected;
  for (int i = 0; i < 20; ++i) {
    expected.emplace_back(100 + i, 200 + i);
    if (i == 2) expected.emplace_back(302, 402);
    if (i == 3) expected.emplace_back(303, 403);
  }
  EXPECT_EQ(pairsOf(matches), expected);
  EXPECT_THAT(verification.pose,
              testsupport::IsNearPose(cameraFromMap() * oldFromCurrent_.inverse(), 1e-4));
}

// Sorted by distance (equal distances in their order), each map point, old or own, keeps only its
// nearest match: duplicates of a scene point share it, and id 150 is old in one match and own in
// another. A match whose key point does not unproject (camera 1) never stays, although it is the
// nearest and consistent.
TEST_F(LoopClosureVerifierTest, KeepsEachMapPointInItsNearestInlierMatch) {
  std::vector<cv::DMatch> matches = scene(20, 5);
  const Eigen::Vector3d shared = scenePoint();
  addPair(120, 220, shared);  // 120 -> 220 at 3
  addPair(121, 220, shared);  // 121 -> 220 at 4: old point taken
  addPair(120, 221, shared);  // 120 -> 221 at 5: own point taken
  addPair(122, 150, shared);  // 122 -> 150 at 1
  addPair(150, 222, shared);  // 150 -> 222 at 2: 150 taken as an old point
  addPair(123, 223, scenePoint(), 1);
  matches.emplace_back(120, 220, -1, 3.0f);
  matches.emplace_back(121, 220, -1, 4.0f);
  matches.emplace_back(120, 221, -1, 5.0f);
  matches.emplace_back(150, 222, -1, 2.0f);
  matches.emplace_back(122, 150, -1, 1.0f);
  matches.emplace_back(123, 223, -1, 0.0f);
  // Two at equal distance keep their order.
  matches.emplace_back(124, 224, -1, 12.0f);
  addPair(124, 224, scenePoint());

  slam::LoopClosureVerification verification;
  slam::LoopClosureVerifier::create(support::defaultPart<odometry::SlamLoopDetectionParameters>(),
                                    support::trackerSettings(),
                                    nullptr)
      ->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
  Pairs expected = {{122, 150}, {120, 220}};
  for (int i = 0; i < 20; ++i) {
    expected.emplace_back(100 + i, 200 + i);
    if (i == 2) expected.emplace_back(124, 224);
  }
  EXPECT_EQ(pairsOf(matches), expected);
}

// A failed check leaves the pose of the last successful one and reports no success.
TEST_F(LoopClosureVerifierTest, KeepsThePreviousPoseAfterAFailure) {
  std::vector<cv::DMatch> matches = scene(20, 0);
  slam::LoopClosureVerification verification;
  const auto verifier = slam::LoopClosureVerifier::create(
      support::defaultPart<odometry::SlamLoopDetectionParameters>(),
      support::trackerSettings(),
      nullptr);
  verifier->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
  ASSERT_EQ(matches.size(), 20u);
  const util::RigidPose pose = verification.pose;
  matches.resize(10);
  verifier->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
  EXPECT_TRUE(matches.empty());
  EXPECT_FALSE(verification.success);
  EXPECT_EQ(verification.pose, pose);
}

// With a pixel of noise on the key points, a sixth of them biased, and the own points as far off
// along their rays as a stereo pair puts them, the pose refined on the kept matches is nearer the
// truth than the algebraic fit the matching starts from.
TEST_F(LoopClosureVerifierTest, RefinesThePoseOnTheKeptMatches) {
  std::vector<cv::DMatch> matches = scene(60, 0);
  std::normal_distribution<double> noise(0.0, 1.0);
  const Eigen::Vector3d centre = cameraFromMap().inverse().position;
  for (int i = 0; i < 60; ++i) {
    slam::KeyPoint& keyPoint = map_->observation(1, 100 + i).keyPoints.front();
    // Every sixth key point is 3 pixels off, still within the RANSAC's threshold.
    keyPoint.x += static_cast<float>(noise(random_)) + (i % 6 == 0 ? 3.0f : 0.0f);
    keyPoint.y += static_cast<float>(noise(random_));
    Eigen::Vector3d& own = map_->mapPoint(100 + i, false).position;
    const double distance = (own - centre).norm();
    own = centre + (1.0 + 0.005 * distance * noise(random_)) * (own - centre);
  }
  slam::LoopClosureVerification verification;
  slam::LoopClosureVerifier::create(support::defaultPart<odometry::SlamLoopDetectionParameters>(),
                                    support::trackerSettings(),
                                    nullptr)
      ->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
  ASSERT_GE(matches.size(), 50u);
  const util::RigidPose truth = cameraFromMap() * oldFromCurrent_.inverse();
  const auto centreError = [&](const util::RigidPose& pose) {
    return (pose.inverse().position - truth.inverse().position).norm();
  };
  const auto angleError = [&](const util::RigidPose& pose) {
    return Eigen::AngleAxisd(pose.orientation * truth.orientation.inverse()).angle();
  };
  // Measured: 6.1 -> 3.1 mm and 0.076 -> 0.047 degrees.
  EXPECT_LT(centreError(verification.refinedPose), 0.6 * centreError(verification.pose));
  EXPECT_LT(angleError(verification.refinedPose), 0.75 * angleError(verification.pose));
}

// With a debug publisher every match is drawn with its inlier flag, the old point moved into the
// current map by the estimate landing on the own point.
TEST_F(LoopClosureVerifierTest, DrawsTheMatchesForTheDebugPublisher) {
  testing::StrictMock<slam_test::MockDebugPublisher> publisher;
  std::vector<cv::DMatch> matches = scene(16, 4);
  slam::LoopClosureVerification verification;
  slam::LoopClosureVerifier::create(support::defaultPart<odometry::SlamLoopDetectionParameters>(),
                                    support::trackerSettings(),
                                    &publisher)
      ->verify(*map_, keyFrame(), map_->camera(0), matches, verification);
  ASSERT_EQ(verification.debugMatches.size(), 20u);
  EXPECT_TRUE(verification.pnpRefined);
  for (const auto& drawn : verification.debugMatches) {
    const bool consistent = (drawn.mappedOldPosition - drawn.ownPosition).norm() < 1e-3f;
    EXPECT_EQ(drawn.inlier, consistent);
  }
  EXPECT_TRUE(verification.inverseTransform.isApprox(
      (cameraFromMap() * oldFromCurrent_.inverse()).inverse().toMatrix().cast<float>(), 1e-5f));
}

}  // namespace
