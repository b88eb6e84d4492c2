// AprilTag landmarks on rendered images of the simulator's room: the real detector, the library's
// pose estimate and the refinement against the true tag poses.
#include "slam/apriltag_landmarks.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "tracker/camera/camera.hpp"
#include "util/rigid_pose.hpp"

#include "tagged_room.hpp"
#include <Eigen/Geometry>
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

constexpr double kDegree = M_PI / 180.0;

// Between the tag positions in the camera's frame of two camera-to-tag poses: what a single view
// measures well, unlike the camera's position in the tag's frame, which a small turn of the tag
// moves by its distance.
double translationError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.inverse().topRightCorner<3, 1>() - b.inverse().topRightCorner<3, 1>()).norm();
}

double rotationErrorDegrees(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d difference = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return Eigen::AngleAxisd(difference).angle() / kDegree;
}

// Camera to tag as the library estimates it from camera 0's image alone, by tag id; its corners
// count pixel centres at half-integer coordinates, hence the principal point moved by half a
// pixel.
std::map<int, Eigen::Matrix4d> libraryPoses(TaggedRoom& room) {
  apriltag_detector_t* detector = apriltag_detector_create();
  apriltag_detector_add_family_bits(detector, room.family->get(), 2);
  detector->nthreads = 1;
  cv::Mat& pixels = room.images[0];
  image_u8_t image = {pixels.cols, pixels.rows, static_cast<int>(pixels.step[0]), pixels.data};
  zarray_t* detections = apriltag_detector_detect(detector, &image);
  const api::CameraModelParameters intrinsics = room.cameras[0]->getParameters();
  std::map<int, Eigen::Matrix4d> poses;
  for (int i = 0; i < zarray_size(detections); ++i) {
    apriltag_detection_t* detection = nullptr;
    zarray_get(detections, i, &detection);
    apriltag_detection_info_t info = {detection,
                                      TaggedRoom::kTagSize,
                                      intrinsics.focalLengthX,
                                      intrinsics.focalLengthY,
                                      intrinsics.principalPointX + 0.5,
                                      intrinsics.principalPointY + 0.5};
    apriltag_pose_t pose;
    estimate_tag_pose(&info, &pose);
    Eigen::Matrix4d cameraFromTag = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) cameraFromTag(r, c) = MATD_EL(pose.R, r, c);
      cameraFromTag(r, 3) = MATD_EL(pose.t, r, 0);
    }
    std::free(pose.R);
    std::free(pose.t);
    poses[detection->id] = cameraFromTag.inverse();
  }
  apriltag_detections_destroy(detections);
  apriltag_detector_destroy(detector);
  return poses;
}

// Every tag is found in camera 0's image, its corners where the camera sees them and its pose as
// true as a single camera gives it, at least as true as the library's own estimate.
TEST(AprilTagLandmarksSimulation, FindsEveryTagWithItsPoseFromOneCamera) {
  for (const sim::CameraKind kind : {sim::CameraKind::PINHOLE, sim::CameraKind::KANNALA_BRANDT4}) {
    SCOPED_TRACE(kind == sim::CameraKind::PINHOLE ? "pinhole" : "fisheye");
    TaggedRoom room(kind, 0.1, TaggedRoom::fourTags());
    const auto frameSet = room.frameSet(false);
    const auto landmarks = createLandmarks(room.parameters, room.descriptions());
    landmarks->process(*frameSet, *room.map);
    const std::map<int, Eigen::Matrix4d> library = libraryPoses(room);

    ASSERT_EQ(room.map->landmarkCount(), room.tags.size());
    for (std::size_t i = 0; i < room.tags.size(); ++i) {
      const int id = room.tags[i].id;
      SCOPED_TRACE(id);
      ASSERT_TRUE(room.map->hasLandmarkObservation(1, id));
      const slam::LandmarkObservation& observation = room.map->landmarkObservation(1, id);
      EXPECT_EQ(observation.cameraId, 0);
      EXPECT_FALSE(observation.hasDepth);
      double squaredSum = 0.0;
      ASSERT_EQ(observation.corners.size(), 4u);
      for (int c = 0; c < 4; ++c) {
        Eigen::Vector2f pixel;
        ASSERT_TRUE(room.map->camera(0).model->distort(observation.corners[c], pixel));
        squaredSum += (pixel.cast<double>() - room.cornerPixel(0, i, c)).squaredNorm();
      }
      EXPECT_LE(std::sqrt(squaredSum / 4.0), 0.5) << "corner RMS, pixels";

      const Eigen::Matrix4d truth = room.cameraToTag(0, i);
      const Eigen::Matrix4d refined = observation.tagPose.toMatrix();
      EXPECT_LE(translationError(refined, truth), 0.02);
      EXPECT_LE(rotationErrorDegrees(refined, truth), 1.0);
      ASSERT_EQ(library.count(id), 1u);
      const Eigen::Matrix4d& estimate = library.at(id);
      EXPECT_LE(translationError(refined, truth), translationError(estimate, truth) + 1e-3);
      EXPECT_LE(rotationErrorDegrees(refined, truth), rotationErrorDegrees(estimate, truth) + 0.05);
    }
  }
}

}  // namespace

// With a stereo pair each corner's distance comes from the two views; a tag that only camera 1
// sees whole is kept with camera 1's index and pose, without distances.
TEST(AprilTagLandmarksSimulation, MeasuresCornerDistancesWithAStereoPair) {
  std::vector<TaggedRoom::Tag> tags = TaggedRoom::fourTags();
  // Past camera 0's right edge, well inside camera 1's view 0.3 m further right.
  tags.push_back({52, TaggedRoom::placed(0.8, 0.0, 1.0, Eigen::Vector3d::UnitY(), 0.0)});
  TaggedRoom room(sim::CameraKind::PINHOLE, 0.3, tags);
  const auto frameSet = room.frameSet(true);
  const auto landmarks = createLandmarks(room.parameters, room.descriptions());
  landmarks->process(*frameSet, *room.map);

  ASSERT_EQ(room.map->landmarkCount(), tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(tags[i].id);
    const slam::LandmarkObservation& observation = room.map->landmarkObservation(1, tags[i].id);
    const bool onlySecond = tags[i].id == 52;
    const int camera = onlySecond ? 1 : 0;
    EXPECT_EQ(observation.cameraId, camera);
    const Eigen::Matrix4d truth = room.cameraToTag(camera, i);
    EXPECT_LE(translationError(observation.tagPose.toMatrix(), truth), 0.02);
    EXPECT_LE(rotationErrorDegrees(observation.tagPose.toMatrix(), truth), 1.0);
    if (onlySecond) {
      EXPECT_FALSE(observation.hasDepth);
      EXPECT_TRUE(observation.cornerDepths.empty());
      continue;
    }
    ASSERT_TRUE(observation.hasDepth);
    ASSERT_EQ(observation.cornerDepths.size(), 4u);
    const Eigen::Matrix4d cameraFromTag = truth.inverse();
    for (int c = 0; c < 4; ++c) {
      slam::AprilTagDescription description;
      description.size = TaggedRoom::kTagSize;
      const Eigen::Vector3d corner =
          cameraFromTag.topLeftCorner<3, 3>() * slam::aprilTagCornerInTagFrame(description, c) +
          cameraFromTag.topRightCorner<3, 1>();
      EXPECT_NEAR(observation.cornerDepths[c], corner.norm(), 0.02 * corner.norm()) << c;
    }
  }
}

// A camera model that turns its rays, as a rectified camera does: the tag's corners and pose come
// out in the camera's frame, not in the model's own.
TEST(AprilTagLandmarksSimulation, PlacesTagsInTheFrameOfACameraThatTurnsItsRays) {
  TaggedRoom room(sim::CameraKind::PINHOLE,
                  0.1,
                  {{5, TaggedRoom::placed(0.0, 0.0, 1.5, Eigen::Vector3d::UnitX(), 15.0)}});
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(8.0 * kDegree, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())
          .toRotationMatrix();
  std::shared_ptr<const tracker::Camera> turned =
      tracker::Camera::build(room.cameras[0]->getParameters(), 640, 480, &rotation);
  room.cameras[0] = turned;
  room.images[0] = room.simulator->renderView(room.frame, 0, *turned)->asMat().clone();
  room.map->camera(0).model = slam::CameraModel::fromTrackerCamera(
      room.parameters.part<odometry::SlamOptimizerParameters>(), turned);
  const auto frameSet = room.frameSet(false);
  const auto landmarks = createLandmarks(room.parameters, room.descriptions());
  landmarks->process(*frameSet, *room.map);

  ASSERT_TRUE(room.map->hasLandmarkObservation(1, 5));
  const Eigen::Matrix4d refined = room.map->landmarkObservation(1, 5).tagPose.toMatrix();
  EXPECT_LE(translationError(refined, room.cameraToTag(0, 0)), 0.01);
  EXPECT_LE(rotationErrorDegrees(refined, room.cameraToTag(0, 0)), 0.5);
}

// 500 detections, 125 key frames of four tags: each key frame gets its four observations, and
// under the address sanitizer the leak check finds nothing the library allocated left behind.
TEST(AprilTagLandmarksSimulation, GivesBackWhatEachDetectionTakes) {
  TaggedRoom room(sim::CameraKind::PINHOLE, 0.1, TaggedRoom::fourTags());
  const auto frameSet = room.frameSet(false);
  const auto landmarks = createLandmarks(room.parameters, room.descriptions());
  const util::RigidPose pose = room.map->pendingKeyFrame()->pose;
  for (int id = 1; id <= 125; ++id) {
    slam::KeyFrame& keyFrame = room.map->beginKeyFrame(id);
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    landmarks->process(*frameSet, *room.map);
    ASSERT_EQ(room.map->observedLandmarkIds(id).size(), 4u) << id;
    room.map->commitPendingKeyFrame();
  }
}
