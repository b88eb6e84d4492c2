/*
 * Sets up a simulated room with tags at known poses and derives from it the images, cameras, map
 * and true values that landmark tests compare with. The constructor simulates twice: once without
 * tags to pick a frame and learn where camera 0 stands, then with the tags placed relative to that
 * camera. The other methods read the poses stored then, and frameSet and createLandmarks share the
 * parameter record.
 */
#include "tagged_room.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace {

// The room must reach this far behind the farthest tag along camera 0's axis.
constexpr double kViewDepth = 4.0;

// Seed and duration are fixed, so the untagged and the tagged simulation are asked for the same
// walk and the frame chosen in the first also fits the second.
sim::SimulatorSettings walkSettings(sim::CameraKind kind, double baseline) {
  sim::SimulatorSettings settings;
  settings.seed = 3;
  settings.duration = 10.0;
  settings.cameraKind = kind;
  settings.stereoBaseline = baseline;
  return settings;
}

// The first frame whose camera 0 looks at least kViewDepth into the room.
std::size_t deepFrame(const sim::Simulator& simulator) {
  for (std::size_t k = 0; k < simulator.frameCount(); ++k) {
    const Eigen::Matrix4d pose = sim::worldFromCamera(simulator, k, 0);
    // Column 3 of the pose is the camera's position and column 2 its viewing axis, both in world
    // coordinates, so this is the distance straight ahead to the room's surface. The farthest of
    // fourTags() lies at 3 m, well short of the limit.
    const double depth =
        sim::distanceToSurface(simulator.room(), pose.block<3, 1>(0, 3), pose.block<3, 1>(0, 2));
    if (depth > kViewDepth) return k;
  }
  throw std::runtime_error("no frame looks deep enough into the room");
}

}  // namespace

// Inside this constructor `placed` is the parameter and hides the static method of that name.
TaggedRoom::TaggedRoom(sim::CameraKind kind, double baseline, const std::vector<Tag>& placed)
    : tags(placed) {
  sim::SimulatorSettings settings = walkSettings(kind, baseline);
  const std::unique_ptr<sim::Simulator> untagged = sim::buildSimulator(settings);
  frame = deepFrame(*untagged);
  const Eigen::Matrix4d worldFromCamera0 = sim::worldFromCamera(*untagged, frame, 0);
  for (const Tag& tag : tags) {
    // Entry i belongs to tags[i]; the methods that take an index rely on this shared order.
    worldFromTag.push_back(worldFromCamera0 * tag.cameraFromTag);
    // The settings hold the handle of `family`, which is declared before `simulator` and therefore
    // destroyed after it.
    settings.tags.push_back({family->get(), tag.id, kTagSize, worldFromTag.back()});
  }
  simulator = sim::buildSimulator(settings);
  for (int i = 0; i < 2; ++i) {
    worldFromCamera[i] = sim::worldFromCamera(*simulator, frame, i);
    const api::CameraCalibration calibration = simulator->cameraCalibration(i);
    imuToCamera[i] = calibration.imuToCamera;
    cameras[i] = tracker::Camera::build(
        calibration.modelParameters, settings.imageWidth, settings.imageHeight);
    // clone() makes a deep copy, so the pixels do not depend on the temporary image that
    // renderImage returns.
    images[i] = simulator->renderImage(frame, i)->asMat().clone();
  }
  for (int i = 0; i < 2; ++i) {
    slam::Camera& camera = map->addCamera(i);
    // Going back from camera 0 to the IMU and on to camera i gives the pose relative to camera 0,
    // which for camera 0 itself is the identity up to rounding.
    camera.pose = util::RigidPose::fromMatrix(imuToCamera[i] * imuToCamera[0].inverse());
    camera.model = slam::CameraModel::fromTrackerCamera(
        parameters.part<odometry::SlamOptimizerParameters>(), cameras[i]);
  }
  slam::KeyFrame& keyFrame = map->beginKeyFrame(1);
  keyFrame.pose = util::RigidPose::fromMatrix(worldFromCamera[0]);
  keyFrame.vioPose = keyFrame.pose;
  // createLandmarks reads these blocks, so a test that wants other settings must change them
  // before calling it.
  parameters.part<odometry::SlamMapParameters>().useSlam = true;
  odometry::SlamLandmarkParameters& landmarks = parameters.part<odometry::SlamLandmarkParameters>();
  landmarks.aprilTagEnabled = true;
  landmarks.useLandmarks = true;
  landmarks.aprilTagFamily = "tag36h11";
}

Eigen::Matrix4d TaggedRoom::placed(
    double x, double y, double z, const Eigen::Vector3d& axis, double degrees) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return pose;
}

std::vector<TaggedRoom::Tag> TaggedRoom::fourTags() {
  return {{3, placed(-0.3, -0.18, 1.0, Eigen::Vector3d::UnitY(), 20.0)},
          {11, placed(0.3, 0.15, 1.6, Eigen::Vector3d::UnitX(), -25.0)},
          {27, placed(-0.25, 0.25, 2.3, Eigen::Vector3d(1, 1, 0), 30.0)},
          {40, placed(0.3, -0.25, 3.0, Eigen::Vector3d::UnitZ(), 10.0)}};
}

// Poses are in world coordinates, which are also the map's, because key frame 1 was given camera
// 0's world pose.
std::vector<slam::AprilTagDescription> TaggedRoom::descriptions() const {
  std::vector<slam::AprilTagDescription> result;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    result.push_back(
        {tags[i].id, kTagSize, "tag36h11", util::RigidPose::fromMatrix(worldFromTag[i])});
  }
  return result;
}

// The index is the position in `tags`, not the tag id: with fourTags(), index 1 is tag 11. The
// result takes points from the camera's frame to the tag's.
Eigen::Matrix4d TaggedRoom::cameraToTag(int camera, int index) const {
  return worldFromTag[index].inverse() * worldFromCamera[camera];
}

Eigen::Vector2d TaggedRoom::cornerPixel(int camera, int index, int corner) const {
  slam::AprilTagDescription description;
  // Only the size is filled in; the corner is wanted in the tag's own frame, so the pose can stay
  // at its default.
  description.size = kTagSize;
  const Eigen::Matrix4d cameraFromTag = cameraToTag(camera, index).inverse();
  const Eigen::Vector3d point =
      cameraFromTag.topLeftCorner<3, 3>() * slam::aprilTagCornerInTagFrame(description, corner) +
      cameraFromTag.topRightCorner<3, 1>();
  Eigen::Vector2d pixel;
  if (!cameras[camera]->rayToPixel(point, pixel)) throw std::runtime_error("corner out of view");
  return pixel;
}

std::shared_ptr<tracker::FrameSet> TaggedRoom::frameSet(bool stereo) {
  // createLandmarks passes this flag on, so call frameSet first when the landmarks should match
  // its stereo choice.
  parameters.part<odometry::TrackerStereoParameters>().useStereo = stereo;
  // The first call fixes the rig at one or two cameras and later calls reuse the series, so keep
  // to one value of `stereo` per room.
  if (!series_) {
    std::vector<std::shared_ptr<const tracker::Camera>> rig(cameras.begin(), cameras.end());
    std::vector<Eigen::Matrix4d> transforms(imuToCamera.begin(), imuToCamera.end());
    if (!stereo) {
      rig.resize(1);
      transforms.resize(1);
    }
    series_ = std::make_unique<tracker_frames::FrameSetSeries>(parameters.tracker, rig, transforms);
  }
  if (!stereo) return series_->withBitmaps({images[0]});
  return series_->withBitmaps({images[0], images[1]});
}

// Reads the parameters at the time of the call and takes over the descriptions. The noise weights
// come from the odometry and optimizer parameters together.
std::unique_ptr<slam::AprilTagLandmarks> createLandmarks(
    const support::ParameterRecord& parameters,
    std::vector<slam::AprilTagDescription> descriptions) {
  const odometry::SlamOptimizerParameters& optimization =
      parameters.part<odometry::SlamOptimizerParameters>();
  return slam::AprilTagLandmarks::create(
      parameters.part<odometry::SlamLandmarkParameters>(),
      parameters.part<odometry::SlamMapParameters>(),
      optimization,
      slam::NoiseParameters::fromParameters(parameters.odometry, optimization),
      parameters.part<odometry::TrackerStereoParameters>().useStereo,
      std::move(descriptions));
}
