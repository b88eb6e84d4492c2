/*
 * Checks how matched features from two views become map points, and tests the intersection of two
 * rays with hand-made numbers. The fixture projects known points through a pinhole model, so
 * expected map positions follow from composing poses rather than from stored results. Its tests
 * hand those pixels to the triangulator, then read positions, observations and descriptors back
 * from the map. The id counter shared with the triangulator shows how many points were made. The
 * free-standing tests call slam::triangulateRays directly, without map or images.
 */
#include "slam/key_frame_point_triangulator.hpp"

#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"

#include "support/default_parameters.hpp"
#include "support/stereo_key_frames.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace {

constexpr double kFocal = 500.0;

// Builds a pose from a rotation vector whose length is the angle in radians. A zero vector has no
// axis, and dividing it by its length would give NaN, so that case takes the identity rotation.
util::RigidPose poseOf(const Eigen::Vector3d& axisAngle, const Eigen::Vector3d& position) {
  const double angle = axisAngle.norm();
  const Eigen::Quaterniond orientation(angle > 0.0 ? Eigen::AngleAxisd(angle, axisAngle / angle)
                                                   : Eigen::AngleAxisd::Identity());
  return util::RigidPose::fromPositionAndOrientation(position, orientation);
}

Eigen::Vector3d apply(const util::RigidPose& pose, const Eigen::Vector3d& point) {
  return pose.orientation * point + pose.position;
}

// Makes one corner with one descriptor per listed level. The fill byte depends on the level, 3 for
// level 0, 20 for level 1 and 37 for level 2, so a test can tell which descriptor ended up in
// which record.
slam::OrbPoint featureAt(const Eigen::Vector2d& pixel, std::vector<int> levels = {0}) {
  slam::OrbPoint feature;
  feature.x = static_cast<float>(pixel.x());
  feature.y = static_cast<float>(pixel.y());
  for (int level : levels) {
    slam::OrbDescriptor descriptor;
    descriptor.level = level;
    descriptor.bytes.fill(static_cast<std::uint8_t>(17 * level + 3));
    feature.descriptors.push_back(descriptor);
  }
  return feature;
}

// One pinhole camera (640 x 480, focal length 500) as the key-frame creator sets it up, a pending
// key frame 7 at a turned and moved pose, and a triangulator counting map-point ids from 100.
class KeyFramePointTriangulatorTest : public testing::Test {
 protected:
  KeyFramePointTriangulatorTest()
      : trackerCamera_(test_images::pinhole(640, 480, kFocal)),
        series_(
            support::defaultTrackerParameters(), {trackerCamera_}, {Eigen::Matrix4d::Identity()}),
        frameSet_(series_.withBitmaps({cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))})),
        map_(slam::Map::create()),
        triangulator_(
            sim::makePointTriangulator(*frameSet_, nextId_, support::defaultParameters())) {
    slam::Camera& camera = map_->addCamera(0);
    camera.model = slam::CameraModel::fromTrackerCamera(
        support::defaultPart<odometry::SlamOptimizerParameters>(), trackerCamera_);
    slam::KeyFrame& keyFrame = map_->beginKeyFrame(7);
    // Rotation and translation along all three axes make a dropped or inverted transform visible
    // in the expected positions; with the identity such a mistake would pass.
    keyFrame.pose = poseOf({0.1, -0.2, 0.3}, {1.0, 2.0, 3.0});
  }

  // Projects a camera-frame point with the principal point at (320, 240), the image centre. The
  // point (0.2, 0.1, 2.5) lands on pixel (360, 260). The depth z must not be zero, and a point
  // behind the camera would still get a pixel.
  Eigen::Vector2d pixelOf(const Eigen::Vector3d& point) const {
    return {kFocal * point.x() / point.z() + 320.0, kFocal * point.y() / point.z() + 240.0};
  }

  slam::KeyFrame& keyFrame() { return *map_->pendingKeyFrame(); }
  const slam::Camera& camera() { return map_->camera(0); }

  // Members are constructed in declaration order and the constructor relies on it: series_ takes
  // trackerCamera_, frameSet_ comes from series_, and triangulator_ takes the frame set and the
  // counter. Moving one above what it uses would read an unconstructed object.
  std::shared_ptr<const tracker::Camera> trackerCamera_;
  tracker_frames::FrameSetSeries series_;
  std::shared_ptr<tracker::FrameSet> frameSet_;
  std::int32_t nextId_ = 100;
  std::unique_ptr<slam::Map> map_;
  std::unique_ptr<slam::KeyFramePointTriangulator> triangulator_;
};

// The map point sits where the key frame's pose puts the camera-frame point, its descriptor
// records carry the direction from the camera centre and the log of the distance at which the
// corner would show on level 0 (in focal lengths), and it belongs to the pending key frame only
// when that is the one observing it.
TEST_F(KeyFramePointTriangulatorTest, AddsAPointWithADescriptorRecordPerDescriptor) {
  slam::Camera& second = map_->addCamera(1);
  second.pose = poseOf({0.0, 0.05, 0.0}, {-0.1, 0.0, 0.0});
  const Eigen::Vector3d point(0.4, -0.3, 2.5);
  const slam::OrbPoint feature = featureAt({0.0, 0.0}, {0, 2});
  slam::Observation& observation =
      triangulator_->addPoint(*map_, keyFrame(), second.pose, point, feature, 450.0f);
  EXPECT_EQ(observation.mapPointId, 100);
  EXPECT_EQ(nextId_, 101);
  EXPECT_TRUE(map_->hasMapPoint(100, true));
  EXPECT_FALSE(map_->hasMapPoint(100, false));
  EXPECT_EQ(map_->observedMapPointIds(7), slam::IdList{100});

  // second.pose leads from the primary camera into the second one, so its inverse is applied first
  // and the key frame's pose then leads on into the map.
  const util::RigidPose mapFromCamera = keyFrame().pose * second.pose.inverse();
  const Eigen::Vector3d expected = apply(mapFromCamera, point);
  EXPECT_LT((map_->mapPoint(100, true).position - expected).norm(), 1e-12);
  const Eigen::Vector3f direction = (expected - mapFromCamera.position).normalized().cast<float>();
  // Stepping by 2 visits levels 0 and 2, and level / 2 then indexes descriptors 0 and 1. The point
  // is sqrt(6.5), about 2.55, from the camera, which gives a log scale near -5.17 on level 0 and,
  // after multiplying by 1.2 squared, near -4.81 on level 2.
  int level = 0;
  for (const slam::MapPointDescriptor record : map_->descriptors(100)) {
    SCOPED_TRACE(level);
    EXPECT_LT((record.viewDirection() - direction).norm(), 1e-6f);
    EXPECT_EQ(record.keyPointSize(), 0.0f);
    EXPECT_FLOAT_EQ(record.logScale(), std::log(point.norm() / 450.0 * std::pow(1.2, level)));
    EXPECT_TRUE(std::equal(
        record.data(), record.data() + 32, feature.descriptors[level / 2].bytes.begin()));
    level += 2;
  }
  // Two records leave level at 4; without this check an empty descriptor list would skip the loop
  // and pass.
  EXPECT_EQ(level, 4);

  map_->addKeyFrame(3);
  triangulator_->addPoint(*map_, map_->keyFrame(3, false), camera().pose, point, feature, 450.0f);
  EXPECT_TRUE(map_->hasMapPoint(101, false));
}

// Points 2.5 to 4 m in front of two camera positions 0.3 m apart, seen with small pixel errors:
// each match makes one point, in order of increasing error, where the current key frame's pose
// puts it.
TEST_F(KeyFramePointTriangulatorTest, TriangulatesMatchesIntoPointsOfTheKeyFrame) {
  const util::RigidPose currentFromPrevious = poseOf({0.0, 0.02, 0.0}, {-0.3, 0.01, 0.0});
  const std::vector<Eigen::Vector3d> points = {
      {0.2, 0.1, 2.5}, {-0.5, 0.3, 3.0}, {0.6, -0.4, 4.0}, {-0.1, -0.2, 3.5}};
  // Pixel errors, growing down the list but matched in another order.
  const double errors[] = {0.4, 0.0, 1.2, 0.8};
  // The lists run in parallel: previous[i] and current[i] are projections of points[i]. The error
  // is added along x, nearly along the baseline, so it mostly changes the depth.
  std::vector<slam::OrbPoint> previous;
  std::vector<slam::OrbPoint> current;
  for (std::size_t i = 0; i < points.size(); ++i) {
    previous.push_back(featureAt(pixelOf(points[i])));
    const Eigen::Vector3d inCurrent = apply(currentFromPrevious, points[i]);
    current.push_back(featureAt(pixelOf(inCurrent) + Eigen::Vector2d(errors[i], 0.0), {0, 1}));
  }
  // A wrong pairing far off the epipolar line.
  std::vector<cv::DMatch> matches = {cv::DMatch(0, 0, 0.0f),
                                     cv::DMatch(1, 1, 0.0f),
                                     cv::DMatch(2, 2, 0.0f),
                                     cv::DMatch(3, 3, 0.0f),
                                     cv::DMatch(3, 0, 0.0f)};
  // queryIdx selects the current feature and trainIdx the previous one. The fifth match pairs
  // current feature 3, near row 213, with previous feature 0 on row 260, although these views keep
  // a point on nearly the same row. The call filters and sorts matches in place.
  const std::size_t created = triangulator_->triangulateMatchedFeatures(
      *map_, camera(), matches, previous, current, kFocal, currentFromPrevious, keyFrame());
  ASSERT_EQ(created, 4u);
  ASSERT_EQ(matches.size(), 4u);
  // Sorting the pixel errors 0.4, 0.0, 1.2, 0.8 gives the indices 1, 0, 3, 2. As ids are handed
  // out in that order, match k belongs to map point 100 + k.
  const int order[] = {1, 0, 3, 2};
  for (std::size_t k = 0; k < matches.size(); ++k) {
    SCOPED_TRACE(k);
    const int i = order[k];
    EXPECT_EQ(matches[k].queryIdx, i);
    EXPECT_EQ(matches[k].trainIdx, i);
    if (k > 0) {
      EXPECT_LT(matches[k - 1].distance, matches[k].distance);
    }
    const std::int32_t id = 100 + static_cast<std::int32_t>(k);
    const Eigen::Vector3d inCurrent = apply(currentFromPrevious, points[i]);
    const Eigen::Vector3d expected = apply(keyFrame().pose, inCurrent);
    // A pixel error of e moves a point at depth z by about e z² / (f b), a little more along the
    // slanted rays.
    const double tolerance =
        0.005 + 1.5 * errors[i] * inCurrent.z() * inCurrent.z() / (kFocal * 0.3);
    EXPECT_LT((map_->mapPoint(id, true).position - expected).norm(), tolerance);

    const slam::Observation& observation = map_->observation(7, id);
    EXPECT_FALSE(observation.stereoDepth);
    // The stored depth is the length of the ray, not z. For points[1], which has no pixel error,
    // the two are about 3.11 and 3.01 while the tolerance is 0.005, so the check tells them apart.
    EXPECT_NEAR(observation.depth, inCurrent.norm(), tolerance);
    ASSERT_EQ(observation.keyPoints.size(), 1u);
    EXPECT_EQ(observation.keyPoints[0].cameraId, 0);
    EXPECT_NEAR(observation.keyPoints[0].x, (current[i].x - 320.0) / kFocal, 1e-6);
    EXPECT_NEAR(observation.keyPoints[0].y, (current[i].y - 240.0) / kFocal, 1e-6);
    EXPECT_EQ(std::distance(map_->descriptors(id).begin(), map_->descriptors(id).end()), 2);
  }
  EXPECT_EQ(nextId_, 104);
}

// A current feature with two descriptors matched to two previous points, and a previous point
// matched by two current features: each corner gets one map point, from its most accurate match.
TEST_F(KeyFramePointTriangulatorTest, MakesOnePointPerFeature) {
  // Moving sideways without turning keeps a point on the same image row in both views, so a row
  // offset is purely error. The offsets are 1.5 for match (0, 1), 0 for (0, 0), 1.0 for (1, 2) and
  // 0.5 for (2, 2).
  const util::RigidPose currentFromPrevious = poseOf({0.0, 0.0, 0.0}, {-0.3, 0.0, 0.0});
  const Eigen::Vector3d a(0.2, 0.1, 3.0);
  const Eigen::Vector3d b(-0.4, -0.2, 2.0);
  const std::vector<slam::OrbPoint> previous = {featureAt(pixelOf(a)),
                                                featureAt(pixelOf(a) + Eigen::Vector2d(0, 1.5)),
                                                featureAt(pixelOf(b))};
  const Eigen::Vector2d bInCurrent = pixelOf(apply(currentFromPrevious, b));
  const std::vector<slam::OrbPoint> current = {
      featureAt(pixelOf(apply(currentFromPrevious, a)), {0, 1}),
      featureAt(bInCurrent + Eigen::Vector2d(0, 1.0)),
      featureAt(bInCurrent + Eigen::Vector2d(0, 0.5))};
  // In both conflicts the worse match is listed first, so keeping the first one seen would fail
  // the checks on the survivors (0, 0) and (2, 2).
  std::vector<cv::DMatch> matches = {cv::DMatch(0, 1, 0.0f),
                                     cv::DMatch(0, 0, 0.0f),
                                     cv::DMatch(1, 2, 0.0f),
                                     cv::DMatch(2, 2, 0.0f)};
  const std::size_t created = triangulator_->triangulateMatchedFeatures(
      *map_, camera(), matches, previous, current, kFocal, currentFromPrevious, keyFrame());
  ASSERT_EQ(created, 2u);
  EXPECT_EQ(map_->observedMapPointIds(7).size(), 2u);
  EXPECT_EQ(nextId_, 102);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].queryIdx, 0);
  EXPECT_EQ(matches[0].trainIdx, 0);
  EXPECT_EQ(matches[1].queryIdx, 2);
  EXPECT_EQ(matches[1].trainIdx, 2);
}

TEST_F(KeyFramePointTriangulatorTest, RejectsRaysThatDoNotMeetInFront) {
  const Eigen::Vector3d point(0.2, 0.1, 3.0);
  struct Case {
    const char* name;
    util::RigidPose currentFromPrevious;
    Eigen::Vector2d currentPixel;
  };
  const util::RigidPose sideways = poseOf({0.0, 0.0, 0.0}, {-0.3, 0.0, 0.0});
  // At depth 3 with a baseline of 0.3 the true current pixel lies 500 * 0.3 / 3 = 50 columns left
  // of the previous one. An unchanged pixel therefore means parallel rays, and one 80 columns to
  // the right of the previous one means a depth of 500 * 0.3 / -80, about -1.9. In the middle case
  // the pixels differ but the camera centres coincide, so there is no depth to find.
  const Case cases[] = {
      {"parallel rays", sideways, pixelOf(point)},
      {"no baseline",
       poseOf({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}),
       pixelOf(point) + Eigen::Vector2d(5, 0)},
      {"meeting behind the cameras", sideways, pixelOf(point) + Eigen::Vector2d(80, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::DMatch> matches = {cv::DMatch(0, 0, 0.0f)};
    EXPECT_EQ(triangulator_->triangulateMatchedFeatures(*map_,
                                                        camera(),
                                                        matches,
                                                        {featureAt(pixelOf(point))},
                                                        {featureAt(c.currentPixel)},
                                                        kFocal,
                                                        c.currentFromPrevious,
                                                        keyFrame()),
              0u);
    EXPECT_TRUE(matches.empty());
  }
  EXPECT_EQ(nextId_, 100);

  std::vector<cv::DMatch> none;
  EXPECT_EQ(triangulator_->triangulateMatchedFeatures(
                *map_, camera(), none, {}, {}, kFocal, sideways, keyFrame()),
            0u);
  // Train index 1 is past the end of the one-element previous list. A bad index must throw instead
  // of being dropped like a poor match.
  std::vector<cv::DMatch> outside = {cv::DMatch(0, 1, 0.0f)};
  EXPECT_THROW(triangulator_->triangulateMatchedFeatures(*map_,
                                                         camera(),
                                                         outside,
                                                         {featureAt(pixelOf(point))},
                                                         {featureAt(pixelOf(point))},
                                                         kFocal,
                                                         sideways,
                                                         keyFrame()),
               std::out_of_range);
}

Eigen::Matrix4d translation(const Eigen::Vector3d& t) {
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.block<3, 1>(0, 3) = t;
  return transform;
}

// Perpendicular rays with dyadic numbers: the point (0, 0, 2) comes out exactly, so the distance
// limits are tested at their exact values.
TEST(TriangulateRays, KeepsPointsInFrontOfBothCamerasWithinTheLimits) {
  const Eigen::Vector3d forward(0.0, 0.0, 1.0);
  const Eigen::Vector3d left(-1.0, 0.0, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Eigen::Vector3d first;
    Eigen::Vector3d second;
    Eigen::Vector3d secondCentre;  // in the first camera
    double minDistance;
    double maxDistance;
    bool accepted;
  };
  // The first ray runs from the origin along z, the second from (2, 0, 2) along -x, and they meet
  // at (0, 0, 2), a distance of 2 from both centres. The maximum is inclusive and the minimum
  // exclusive: 2 passes a maximum of 2 but fails a minimum of 2. With the centre at (2, 0, -2) the
  // lines cross at z = -2, and with the second direction reversed they cross behind its camera.
  const Case cases[] = {
      {"in front of both", forward, left, {2.0, 0.0, 2.0}, 0.0, inf, true},
      {"exactly at the maximum distance", forward, left, {2.0, 0.0, 2.0}, 0.0, 2.0, true},
      {"beyond the maximum distance", forward, left, {2.0, 0.0, 2.0}, 0.0, 1.9999, false},
      {"exactly at the minimum distance", forward, left, {2.0, 0.0, 2.0}, 2.0, inf, false},
      {"just beyond the minimum distance", forward, left, {2.0, 0.0, 2.0}, 1.9999, inf, true},
      {"behind the first camera", forward, left, {2.0, 0.0, -2.0}, 0.0, inf, false},
      {"behind the second camera", forward, -left, {2.0, 0.0, 2.0}, 0.0, inf, false},
      {"parallel rays", forward, forward, {1.0, 0.0, 0.0}, 0.0, inf, false},
      {"no baseline", forward, left, {0.0, 0.0, 0.0}, 0.0, inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3d point;
    const bool accepted = slam::triangulateRays(
        c.first, c.second, translation(c.secondCentre), c.minDistance, c.maxDistance, point);
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(point, Eigen::Vector3d(0.0, 0.0, 2.0));
    }
  }
}

// A turned second camera and slightly skew rays: the point is the depth-weighted mean of the
// closest points of the two rays, so a small disagreement moves it by less than the gap.
TEST(TriangulateRays, RecoversAPointSeenByATurnedCamera) {
  const Eigen::Vector3d truth(0.3, -0.2, 3.0);
  Eigen::Matrix4d firstFromSecond = Eigen::Matrix4d::Identity();
  firstFromSecond.block<3, 3>(0, 0) =
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1.0, 0.3).normalized()).toRotationMatrix();
  firstFromSecond.block<3, 1>(0, 3) = Eigen::Vector3d(0.5, 0.05, -0.1);
  const Eigen::Vector3d inSecond =
      firstFromSecond.inverse().topLeftCorner<3, 4>() * truth.homogeneous();
  Eigen::Vector3d point;
  ASSERT_TRUE(slam::triangulateRays(
      truth.normalized(), inSecond.normalized(), firstFromSecond, 0.25, 1e6, point));
  EXPECT_LT((point - truth).norm(), 1e-12);

  // Shifting the target by 0.01 in y, mostly across the baseline, makes the rays miss each other
  // slightly. The upper bound keeps the result closer to the truth than that shift, and the lower
  // bound shows that the skewed ray really influences it.
  const Eigen::Vector3d skew = (inSecond + Eigen::Vector3d(0.0, 0.01, 0.0)).normalized();
  ASSERT_TRUE(slam::triangulateRays(truth.normalized(), skew, firstFromSecond, 0.25, 1e6, point));
  EXPECT_LT((point - truth).norm(), 0.01);
  EXPECT_GT((point - truth).norm(), 1e-4);
}

}  // namespace
