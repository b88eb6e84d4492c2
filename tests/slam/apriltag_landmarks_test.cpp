/*
 * Checks how AprilTags seen in a frame set become landmarks and observations in a SLAM map. Apart
 * from the configuration test, each test builds a simulated room with tags, calls createLandmarks
 * with the room's parameters and a list of tag descriptions, hands the resulting object a frame
 * set through process, and reads the outcome from the map under key frame 1. The parameters are
 * shared, changeable state: a test edits them before createLandmarks, which is also where a bad
 * configuration must throw.
 */
#include "slam/apriltag_landmarks.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "tagged_room.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds a pose that shifts without turning: ahead(0.1, 0.0, 1.2) keeps the identity rotation and
// puts (0.1, 0, 1.2) in the last column.
Eigen::Matrix4d ahead(double x, double y, double z) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return pose;
}

slam::AprilTagDescription described(int id, const char* family) {
  return {id, 0.2f, family, util::RigidPose::identity()};
}

TEST(AprilTagLandmarks, RejectsConfigurationsItCannotRunWith) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<slam::AprilTagDescription> descriptions;
    std::string family;
    float size;
    std::string message;
  };
  // A case with a path gets the file's descriptions passed in directly; a case with an empty path
  // runs without a file. Only then does the size matter in this table: 0 and -1 are both refused.
  // The family key is checked in either mode, even when the descriptions themselves are fine.
  const Case cases[] = {
      {"a file without tags",
       "tags.json",
       {},
       "tag36h11",
       0.2f,
       "AprilTag: 0 markers defined in tags.json!"},
      {"two families",
       "tags.json",
       {described(1, "tag36h11"), described(2, "tag25h9")},
       "tag36h11",
       0.2f,
       "All AprilTags must have the same family!"},
      {"an unknown family in the file",
       "tags.json",
       {described(1, "tag99h1")},
       "tag36h11",
       0.2f,
       "Unrecognized tag family name: tag99h1."},
      {"an unknown family key",
       "",
       {},
       "tag36h12",
       0.2f,
       "Unrecognized tag family name: tag36h12."},
      {"an unknown family key beside a file",
       "tags.json",
       {described(1, "tag36h11")},
       "tag36h12",
       0.2f,
       "Unrecognized tag family name: tag36h12."},
      {"no size without file", "", {}, "tag36h11", 0.0f, "Invalid aprilTagSize: 0.000000"},
      {"the default size", "", {}, "tag36h11", -1.0f, "Invalid aprilTagSize: -1.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord parameters;
    odometry::SlamLandmarkParameters& slam = parameters.part<odometry::SlamLandmarkParameters>();
    slam.aprilTagPath = c.path;
    slam.aprilTagFamily = c.family;
    slam.aprilTagSize = c.size;
    slam.aprilTagEnabled = false;
    // The same settings must pass while the feature is off. Only the enabled flag changes before
    // the second call, so the exception below is tied to it.
    EXPECT_NO_THROW(createLandmarks(parameters, c.descriptions));
    slam.aprilTagEnabled = true;
    try {
      createLandmarks(parameters, c.descriptions);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// Without a description file the first tag seen is placed upright at the origin, and every other
// id is ignored from then on.
TEST(AprilTagLandmarks, TakesTheFirstTagSeenWithoutDescriptionFile) {
  // Two rooms, each with its own map, but one landmarks object for both. The second picture shows
  // ids 3 and 8, so what singles out 8 there is what the object kept from the first process call.
  // The order of the two calls therefore matters.
  TaggedRoom first(sim::CameraKind::PINHOLE, 0.1, {{8, ahead(0.1, 0.0, 1.2)}});
  TaggedRoom both(
      sim::CameraKind::PINHOLE, 0.1, {{3, ahead(-0.3, 0.0, 1.2)}, {8, ahead(0.3, 0.0, 1.2)}});
  first.parameters.part<odometry::SlamLandmarkParameters>().aprilTagSize = TaggedRoom::kTagSize;
  // The tag's world is not the room's: no gravity to agree with.
  first.parameters.part<odometry::SlamOptimizerParameters>().vioGravitySigma = 0.0f;
  const auto firstFrames = first.frameSet(false);
  const auto landmarks = createLandmarks(first.parameters, {});
  landmarks->process(*firstFrames, *first.map);
  landmarks->process(*both.frameSet(false), *both.map);

  ASSERT_TRUE(first.map->hasLandmark(8));
  const slam::Landmark& landmark = first.map->landmark(8);
  // Tag x along map x, tag y (down the code) along map -z.
  EXPECT_TRUE(landmark.corners[0].isApprox(Eigen::Vector3d(-0.1, 0.0, -0.1), 1e-6));
  // Corners 0 and 2 are opposite ends of a diagonal. With half a side of 0.1 they lie at -0.1 and
  // +0.1 in both x and z, and y is 0 for both because the tag stands upright through the origin,
  // wherever the camera saw it.
  EXPECT_TRUE(landmark.corners[2].isApprox(Eigen::Vector3d(0.1, 0.0, 0.1), 1e-6));
  EXPECT_EQ(both.map->observedLandmarkIds(1), slam::IdList{8});
}

TEST(AprilTagLandmarks, KeepsTheFirstOfTwoDetectionsOfOneId) {
  TaggedRoom room(
      sim::CameraKind::PINHOLE, 0.1, {{5, ahead(-0.3, 0.0, 1.2)}, {5, ahead(0.3, 0.0, 1.2)}});
  std::vector<slam::AprilTagDescription> descriptions = room.descriptions();
  descriptions.pop_back();
  const auto frameSet = room.frameSet(false);
  const auto landmarks = createLandmarks(room.parameters, descriptions);
  // Capture has to start before process and ends with GetCapturedStderr. The text is searched, not
  // compared whole, so other output on stderr does not fail the test.
  testing::internal::CaptureStderr();
  landmarks->process(*frameSet, *room.map);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Quillmere WARN: Detected AprilTag with id=5 multiple times in the same "
                          "image!\n"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(room.map->observedLandmarkIds(1), slam::IdList{5});
}

// The corner test: what the refined pose leaves of the worst corner's error passes as the limit
// and fails just below it. Without `useLandmarks` nothing reaches the map, and a landmark the map
// has keeps its record while the key frame's observation of it is added.
TEST(AprilTagLandmarks, AcceptsCornersUpToTheLimitAndWritesOnlyNewLandmarks) {
  TaggedRoom room(sim::CameraKind::PINHOLE, 0.1, {{5, ahead(0.0, 0.0, 1.5)}});
  const slam::Camera& camera = room.map->camera(0);
  const auto frameSet = room.frameSet(false);
  float worst = 0.0f;
  {
    // A first run with the room's own limit supplies the refined pose, from which the worst corner
    // error is worked out again here.
    const auto landmarks = createLandmarks(room.parameters, room.descriptions());
    landmarks->process(*frameSet, *room.map);
    const slam::LandmarkObservation& observation = room.map->landmarkObservation(1, 5);
    const util::RigidPose tagToCamera = observation.tagPose.inverse();
    for (int c = 0; c < 4; ++c) {
      // The inverse of the stored tag pose carries corner c from the tag's frame into the
      // camera's. Dividing by z then gives the same normalised image coordinates that unproject
      // returns for the measured pixel, so neither the error nor the limit is in pixels.
      const Eigen::Vector3d point =
          tagToCamera.orientation * slam::aprilTagCornerInTagFrame(room.descriptions()[0], c) +
          tagToCamera.position;
      Eigen::Vector2d measured;
      ASSERT_TRUE(camera.model->unproject(observation.corners[c], measured));
      worst = std::max(worst,
                       static_cast<float>((point.head<2>() / point.z() - measured).squaredNorm()));
    }
  }
  // The smallest limit whose square in single precision reaches the worst squared error.
  float limit = std::sqrt(worst);
  while (limit * limit < worst) limit = std::nextafter(limit, 1.0f);
  // The square root may round either way. The loop above climbs while the square falls short, and
  // this one steps down while the next smaller float would still do. Afterwards the square of
  // limit reaches worst and the square of its lower neighbour does not, which is what the first
  // two cases rely on.
  while (std::nextafter(limit, 0.0f) * std::nextafter(limit, 0.0f) >= worst) {
    limit = std::nextafter(limit, 0.0f);
  }

  struct Case {
    const char* name;
    float limit;
    bool useLandmarks;
    bool written;
  };
  // The third case repeats the passing limit, so only useLandmarks can keep the observation out.
  const Case cases[] = {
      {"at the limit", limit, true, true},
      {"just below it", std::nextafter(limit, 0.0f), true, false},
      {"without landmarks", limit, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a bare landmark 5 with position (1, 2, 3) and no corners, so a write
    // to the existing record would show in the checks below.
    if (room.map->hasLandmark(5)) room.map->removeLandmark(5);
    slam::Landmark& existing = room.map->addLandmark(5);
    existing.pose.position = Eigen::Vector3d(1.0, 2.0, 3.0);
    room.parameters.part<odometry::SlamLandmarkParameters>().aprilTagMaxReprojectionError = c.limit;
    room.parameters.part<odometry::SlamLandmarkParameters>().useLandmarks = c.useLandmarks;
    const auto landmarks = createLandmarks(room.parameters, room.descriptions());
    landmarks->process(*frameSet, *room.map);
    EXPECT_EQ(room.map->hasLandmarkObservation(1, 5), c.written);
    EXPECT_EQ(room.map->landmarkCount(), 1u);
    EXPECT_EQ(room.map->landmark(5).pose.position, Eigen::Vector3d(1.0, 2.0, 3.0));
    EXPECT_TRUE(room.map->landmark(5).corners.empty());
  }
}

// A grey picture with a depth frame of its own, in an image slot.
class PictureWithDepth final : public tracker::Image {
 public:
  PictureWithDepth(const cv::Mat& picture,
                   std::shared_ptr<const tracker::Camera> camera,
                   std::shared_ptr<tracker::DepthFrame> depth)
      : Image(picture.cols, picture.rows, 0),
        bitmap_(util::Bitmap::fromOpenCV(picture)),
        camera_(std::move(camera)),
        depth_(std::move(depth)) {}

  bool hasDepth() const override { return depth_ != nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth_; }
  util::Bitmap* getRawBitmap() const override { return bitmap_.get(); }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return camera_; }
  bool hasBitmap() const override { return true; }

  // Detection and tracking do nothing here: output vectors keep whatever the caller put in them.
  void detect(const std::vector<cv::Point2f>&,
              int,
              std::vector<cv::Point2f>&,
              api::FrameVisualizationData*) override {}
  void track(const tracker::Image&,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&,
             std::vector<tracker::Feature::Status>&,
             bool,
             int) override {}
  float getDistance(const cv::Point2f&) const override { return 0.0f; }
  bool isPretracked() const override { return false; }
  bool isPlainImage() const override { return true; }
  bool differsFrom(const tracker::Image&) override { return true; }
  void visualize(cv::Mat&, int) override {}

 private:
  std::shared_ptr<util::Bitmap> bitmap_;
  std::shared_ptr<const tracker::Camera> camera_;
  std::shared_ptr<tracker::DepthFrame> depth_;
};

// Two image slots whose second has no depth: the tag's corner distances come from the first
// slot's depth frame, and one corner without depth leaves the observation without any.
TEST(AprilTagLandmarks, ReadsCornerDistancesFromTheDepthFrame) {
  constexpr double kDistance = 1.5;
  TaggedRoom room(sim::CameraKind::PINHOLE, 0.1, {{5, ahead(0.0, 0.0, kDistance)}});
  room.parameters.part<odometry::TrackerStereoParameters>().useStereo = true;
  const Eigen::Vector2d corner2 = room.cornerPixel(0, 0, 2);
  for (const bool hole : {false, true}) {
    SCOPED_TRACE(hole ? "a corner without depth" : "depth at every corner");
    // Every pixel holds 1500; with the factor 0.001 given to setup that comes to 1.5, the distance
    // of the tag's plane.
    cv::Mat millimetres(room.images[0].size(), CV_16UC1, cv::Scalar(kDistance * 1000.0));
    if (hole) {
      // Clears a 7 by 7 patch reaching three pixels to each side of the truncated corner position:
      // for x = 320.6 it spans columns 317 to 323. The margin allows for a detected corner
      // slightly off the computed one. The sub-matrix shares its pixels with millimetres, so setTo
      // changes the picture itself.
      millimetres(
          cv::Rect(static_cast<int>(corner2.x()) - 3, static_cast<int>(corner2.y()) - 3, 7, 7))
          .setTo(0);
    }
    auto depth =
        std::shared_ptr<tracker::DepthFrame>(tracker::DepthFrame::create(room.parameters.whole));
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // The same camera twice with an identity transform: the depth picture lines up pixel for pixel
    // with the grey one.
    depth->setup(millimetres.cols,
                 millimetres.rows,
                 true,
                 room.cameras[0],
                 room.cameras[0],
                 &identity,
                 nullptr,
                 0.001);
    depth->setDepthBitmap(std::shared_ptr<util::Bitmap>(util::Bitmap::fromOpenCV(millimetres)),
                          nullptr);
    tracker_frames::FrameSetSeries series(room.parameters.tracker,
                                          {room.cameras[0], room.cameras[1]},
                                          {room.imuToCamera[0], room.imuToCamera[1]});
    const auto frameSet = series.withImages(
        {std::make_shared<PictureWithDepth>(room.images[0], room.cameras[0], depth),
         std::make_shared<PictureWithDepth>(room.images[1], room.cameras[1], nullptr)});
    // Clears what the previous pass left, so that the observation read below comes from this pass.
    if (room.map->hasLandmark(5)) room.map->removeLandmark(5);
    const auto landmarks = createLandmarks(room.parameters, room.descriptions());
    landmarks->process(*frameSet, *room.map);

    const slam::LandmarkObservation& observation = room.map->landmarkObservation(1, 5);
    EXPECT_EQ(observation.hasDepth, !hole);
    if (hole) {
      EXPECT_TRUE(observation.cornerDepths.empty());
      continue;
    }
    ASSERT_EQ(observation.cornerDepths.size(), 4u);
    // The expected depth is the length of the ray to the corner, not its z: hypot(1.5, 0.1414) is
    // about 1.5067, and the check allows one percent of that, about 0.015.
    const double cornerDistance = std::hypot(kDistance, 0.1 * std::sqrt(2.0));
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(observation.cornerDepths[c], cornerDistance, 0.01 * cornerDistance) << c;
    }
  }
}

}  // namespace
