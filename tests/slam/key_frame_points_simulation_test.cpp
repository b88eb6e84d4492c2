/*
 * Measures how accurately key-frame points reproduce a simulated room. Views are rendered at known
 * camera poses, ORB features are extracted and turned into map points, and the points are compared
 * with the places where their observing rays meet the room's true surface. One test pairs the left
 * and right images of a frame, the other pairs two moments of one camera. Both set the key frame's
 * true pose before triangulating and read the errors while the key frame is still pending. They
 * bound the median, so a few bad matches cannot decide the result.
 */
#include "slam/camera_model.hpp"
#include "slam/key_frame_point_triangulator.hpp"
#include "slam/map.hpp"
#include "slam/orb_extractor.hpp"
#include "slam/orb_matcher.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/tracker_frames.hpp"
#include "util/bitmap.hpp"
#include "util/pose_math.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include "support/stereo_key_frames.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Key-frame points made from rendered views of the simulated room, against the room's true
// surface along each point's ray.
class KeyFramePointsSimulationTest : public testing::Test {
 protected:
  KeyFramePointsSimulationTest() : map_(slam::Map::create()) {
    sim::SimulatorSettings settings;
    settings.duration = 20.0;
    simulator_ = sim::buildSimulator(settings);
    for (int i = 0; i < 2; ++i) {
      const api::CameraCalibration calibration = simulator_->cameraCalibration(i);
      // The camera 0 transform has to be in the list before the relative pose below is formed; for
      // i = 0 that product is the identity.
      imuToCameras_.push_back(calibration.imuToCamera);
      trackerCameras_.push_back(tracker::Camera::build(
          calibration.modelParameters, settings.imageWidth, settings.imageHeight));
      slam::Camera& camera = map_->addCamera(i);
      // From the primary camera into this one.
      camera.pose = util::RigidPose::fromMatrix(imuToCameras_[i] * imuToCameras_[0].inverse());
      camera.model = slam::CameraModel::fromTrackerCamera(
          support::defaultPart<odometry::SlamOptimizerParameters>(), trackerCameras_[i]);
    }
    focalLength_ =
        static_cast<float>(simulator_->cameraCalibration(0).modelParameters.focalLengthX);
  }

  // Camera 0 to world at frame `frame`.
  Eigen::Matrix4d worldFromCamera(std::size_t frame) const {
    const sim::TrajectoryState state = simulator_->stateAt(simulator_->frameTime(frame));
    Eigen::Matrix4d worldFromImu = Eigen::Matrix4d::Identity();
    worldFromImu.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(state.orientation);
    worldFromImu.topRightCorner<3, 1>() = state.position;
    // Read from right to left: camera 0 to IMU, then IMU to world.
    return worldFromImu * imuToCameras_[0].inverse();
  }

  std::vector<slam::OrbPoint> extract(const cv::Mat& image) {
    // Built on first use because it needs the image size, then kept, so later images should be as
    // large as the first.
    if (!extractor_) {
      extractor_ =
          slam::createOrbExtractor(image.cols,
                                   image.rows,
                                   support::defaultPart<odometry::TrackerDetectorParameters>(),
                                   support::defaultPart<odometry::SlamFeatureParameters>());
    }
    std::vector<slam::OrbPoint> features;
    extractor_->extract(image, features);
    return features;
  }

  // Errors of the key frame's new points relative to their true distance from camera 0, for the
  // points whose true distance lies between 1 and 4 m; the key frame's pose is camera 0 to world.
  std::vector<double> relativeErrors(const slam::KeyFrame& keyFrame) const {
    std::vector<double> errors;
    const Eigen::Vector3d centre = keyFrame.pose.position;
    for (const std::int32_t id : map_->observedMapPointIds(keyFrame.id)) {
      const slam::Observation& observation = map_->observation(keyFrame.id, id);
      Eigen::Vector3d bearing;
      const slam::KeyPoint& keyPoint = observation.keyPoints.at(0);
      EXPECT_TRUE(slam::pixelToBearing(
          *map_->camera(0).model, Eigen::Vector2f(keyPoint.x, keyPoint.y), bearing));
      const Eigen::Vector3d direction = keyFrame.pose.orientation * bearing;
      // The truth is sought along the ray of the stored key point, not towards the triangulated
      // point, so both a wrong depth and a sideways offset count as error.
      const double distance = sim::distanceToSurface(simulator_->room(), centre, direction);
      // The filter looks at the true distance, so a badly triangulated point cannot escape it. A
      // point placed at 10 m on a ray that meets the wall at 2 m stays in and counts with a
      // relative error of 4.
      if (distance < 1.0 || distance > 4.0) continue;
      const Eigen::Vector3d truth = centre + distance * direction;
      errors.push_back((map_->mapPoint(id, true).position - truth).norm() / distance);
    }
    return errors;
  }

  // Takes a copy because nth_element reorders it. An even count yields the upper middle value, so
  // {1, 2, 3, 4} gives 3. The list must not be empty; the tests assert a minimum size first.
  static double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  }

  std::unique_ptr<sim::Simulator> simulator_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  std::vector<std::shared_ptr<const tracker::Camera>> trackerCameras_;
  std::unique_ptr<slam::Map> map_;
  float focalLength_ = 0.0f;
  std::int32_t nextId_ = 1;
  std::unique_ptr<slam::OrbExtractor> extractor_;
};

// ORB points of the left image followed into the right one, in three frames that face walls
// 1 to 4 m away.
TEST_F(KeyFramePointsSimulationTest, StereoPointsLieOnTheRoomSurface) {
  tracker_frames::FrameSetSeries series(
      support::defaultTrackerParameters(), trackerCameras_, imuToCameras_);
  std::vector<double> errors;
  for (const std::size_t frame : {120, 140, 380}) {
    // clone gives each matrix its own pixels, so that it does not depend on the lifetime of the
    // rendered bitmap.
    const cv::Mat images[2] = {simulator_->renderImage(frame, 0)->asMat().clone(),
                               simulator_->renderImage(frame, 1)->asMat().clone()};
    const auto frameSet = series.withBitmaps({images[0], images[1]});
    const auto triangulator =
        sim::makePointTriangulator(*frameSet, nextId_, support::defaultParameters());
    slam::KeyFrame& keyFrame = map_->beginKeyFrame(static_cast<std::int32_t>(frame));
    keyFrame.pose = util::RigidPose::fromMatrix(worldFromCamera(frame));
    std::vector<slam::OrbPoint> features = extract(images[0]);
    std::vector<slam::OrbPoint> nonOverlap;
    std::vector<std::int32_t> ids;
    // Counted before the call so that the share below refers to the extracted features whatever
    // the call does to the list.
    const std::size_t total = features.size();
    const std::size_t created = triangulator->triangulateTrackedFeatures(*map_,
                                                                         *frameSet,
                                                                         map_->camera(0),
                                                                         map_->camera(1),
                                                                         features,
                                                                         focalLength_,
                                                                         nonOverlap,
                                                                         ids,
                                                                         keyFrame);
    EXPECT_GT(created, total / 2);
    const std::vector<double> frameErrors = relativeErrors(keyFrame);
    errors.insert(errors.end(), frameErrors.begin(), frameErrors.end());
    // Clears the way for the next frame's pending key frame. It has to follow relativeErrors,
    // which still reads this one's observations and points.
    map_->discardPendingKeyFrame();
  }
  // This also keeps median from reading an empty list. The limit of 0.01 below means 2 cm at a
  // distance of 2 m.
  ASSERT_GT(errors.size(), 300u);
  EXPECT_LE(median(errors), 0.01);
}

// Two views of camera 0 about 0.3 m apart, facing a wall 2 to 4 m away, matched by brute force and
// triangulated at the true relative pose.
TEST_F(KeyFramePointsSimulationTest, MonocularPointsLieOnTheRoomSurface) {
  const std::size_t first = 130;
  const Eigen::Matrix4d worldFromFirst = worldFromCamera(first);
  // Steps forward to the first frame at least 0.3 m from the starting one, which fixes the
  // baseline without relying on the simulated speed.
  std::size_t second = first + 1;
  while ((worldFromCamera(second).topRightCorner<3, 1>() - worldFromFirst.topRightCorner<3, 1>())
             .norm() < 0.3) {
    ++second;
  }
  const Eigen::Matrix4d worldFromSecond = worldFromCamera(second);
  const std::vector<slam::OrbPoint> previous =
      extract(simulator_->renderImage(first, 0)->asMat().clone());
  const std::vector<slam::OrbPoint> current =
      extract(simulator_->renderImage(second, 0)->asMat().clone());
  const auto matcher =
      slam::OrbMatcher::create(support::defaultPart<odometry::SlamFeatureParameters>());
  std::vector<cv::DMatch> matches;
  matcher->matchBruteForce(previous, current, matches);

  tracker_frames::FrameSetSeries series(
      support::defaultTrackerParameters(), {trackerCameras_[0]}, {imuToCameras_[0]});
  // A black image is enough here: the features were extracted beforehand and are passed in, so no
  // point can come from this picture.
  const auto frameSet = series.withBitmaps({cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))});
  const auto triangulator =
      sim::makePointTriangulator(*frameSet, nextId_, support::defaultParameters());
  slam::KeyFrame& keyFrame = map_->beginKeyFrame(2);
  keyFrame.pose = util::RigidPose::fromMatrix(worldFromSecond);
  // Leads from the first view through the world into the second, so that previous points are
  // carried into the current camera's frame.
  const util::RigidPose currentFromPrevious =
      util::RigidPose::fromMatrix(worldFromSecond.inverse() * worldFromFirst);
  const std::size_t created = triangulator->triangulateMatchedFeatures(*map_,
                                                                       map_->camera(0),
                                                                       matches,
                                                                       previous,
                                                                       current,
                                                                       focalLength_,
                                                                       currentFromPrevious,
                                                                       keyFrame);
  EXPECT_GT(created, 100u);
  // The key frame has the second view's pose, so errors are measured from there. The next check
  // asks for fewer points than were created because those outside 1 to 4 m are left out.
  const std::vector<double> errors = relativeErrors(keyFrame);
  ASSERT_GT(errors.size(), 50u);
  EXPECT_LE(median(errors), 0.03);
}

}  // namespace
