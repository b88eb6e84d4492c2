/*
 * Builds a repeatable synthetic world and turns it into SLAM inputs. The constructor draws wall
 * points, and descriptors if asked for, from one seeded generator and sets up one or two identical
 * pinhole cameras. For each frame, `input` takes the camera pose from `cameraToWorld`, sends every
 * point through `project` and keeps those camera 0 sees, then appends the trail of recent poses.
 * The poses depend only on the frame number and the settings, so frames can be asked for in any
 * order.
 */
#include "support/box_world.hpp"

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_frames.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>

namespace boxworld {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// With 640 pixels across, this gives a horizontal field of view of about 90 degrees.
constexpr double kFocalLength = 320.0;
// Wall points keep this far from the box's edges.
constexpr double kEdgeMargin = 0.1;
// Camera 0 looks this far to the outside of the walk's direction.
constexpr double kOutwardTurn = M_PI / 4.0;

std::shared_ptr<const tracker::Camera> pinholeCamera() {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = kFocalLength;
  parameters.focalLengthY = kFocalLength;
  // Pixel centres lie on whole numbers, so the middle of 640 columns is 319.5. `project` uses the
  // same convention and accepts x from 0 to 639.
  parameters.principalPointX = 0.5 * (kWidth - 1);
  parameters.principalPointY = 0.5 * (kHeight - 1);
  parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
  return tracker::Camera::build(parameters, kWidth, kHeight);
}

}  // namespace

BoxWorld::BoxWorld(const odometry::TrackerParameters& tracker, const Settings& settings)
    : tracker_(tracker), settings_(settings) {
  // All draws come from this one generator, so adding or reordering a draw changes every later
  // point for the same seed.
  std::mt19937_64 random(settings.seed);
  std::uniform_int_distribution<int> wall(0, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Eigen::Vector3d& size = settings.size;
  const auto along = [&](double length) {
    return kEdgeMargin + unit(random) * (length - 2.0 * kEdgeMargin);
  };
  for (std::size_t i = 0; i < settings.pointCount; ++i) {
    const int side = wall(random);
    // Drawn in a statement of its own, because two draws among the arguments of one call would
    // have no fixed order.
    const double z = along(size.z());
    // Sides 0 and 1 are the walls at x = 0 and x = size.x, sides 2 and 3 those at y = 0 and y =
    // size.y. Floor and ceiling get no points.
    if (side < 2) {
      points_.emplace_back(side == 0 ? 0.0 : size.x(), along(size.y()), z);
    } else {
      points_.emplace_back(along(size.x()), side == 2 ? 0.0 : size.y(), z);
    }
  }
  if (settings.pointDescriptors) {
    // Drawn after the points, so that the points do not depend on the option.
    std::uniform_int_distribution<int> byte(0, 255);
    descriptors_.resize(points_.size());
    for (tracker::BinaryDescriptor32& descriptor : descriptors_) {
      for (std::uint8_t& b : descriptor.bytes) b = static_cast<std::uint8_t>(byte(random));
    }
  }

  const int cameraCount = settings.stereo ? 2 : 1;
  for (int i = 0; i < cameraCount; ++i) {
    cameras_.push_back(pinholeCamera());
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // The IMU frame coincides with camera 0. Camera 1 sits to the right, so a point's x is smaller
    // there by the baseline, which is why the sign is negative.
    imuToCamera(0, 3) = -settings.stereoBaseline * i;
    imuToCameras_.push_back(imuToCamera);
  }
  series_ = std::make_unique<tracker_frames::FrameSetSeries>(tracker_, cameras_, imuToCameras_);
}

// Defined here because the header only forward-declares `FrameSetSeries`, and destroying the
// `unique_ptr` needs the complete type.
BoxWorld::~BoxWorld() = default;

util::RigidPose BoxWorld::cameraToWorld(int frame) const {
  // Frame 30 of 120 gives a quarter turn: with the default settings the camera stands at (5, 7.5,
  // 1.5).
  const double angle = 2.0 * M_PI * frame / settings_.framesPerLoop;
  const double heading = angle + kOutwardTurn;
  const Eigen::Vector3d forward(std::cos(heading), std::sin(heading), 0.0);
  const Eigen::Vector3d right(std::sin(heading), -std::cos(heading), 0.0);
  const Eigen::Vector3d down(0.0, 0.0, -1.0);
  Eigen::Matrix3d rotation;
  // The three vectors become the columns of the matrix. They are the camera's axes in world
  // coordinates, so the matrix turns camera coordinates into world ones.
  rotation << right, down, forward;
  util::RigidPose pose;
  pose.orientation = Eigen::Quaterniond(rotation);
  pose.position = Eigen::Vector3d(0.5 * settings_.size.x() + settings_.walkRadius * std::cos(angle),
                                  0.5 * settings_.size.y() + settings_.walkRadius * std::sin(angle),
                                  settings_.cameraHeight);
  return pose;
}

util::RigidPose BoxWorld::cameraFromPrimary(int index) const {
  return util::RigidPose::fromMatrix(imuToCameras_.at(index) * imuToCameras_.at(0).inverse());
}

bool BoxWorld::project(int frame,
                       int index,
                       const Eigen::Vector3d& point,
                       Eigen::Vector2d& pixel,
                       double& distance) const {
  // Camera `index` to camera 0 to world, then inverted as a whole.
  const util::RigidPose worldToCamera =
      (cameraToWorld(frame) * cameraFromPrimary(index).inverse()).inverse();
  const Eigen::Vector3d inCamera = worldToCamera.orientation * point + worldToCamera.position;
  if (inCamera.z() <= 0.0) return false;
  if (!cameras_.at(index)->rayToPixel(inCamera, pixel)) return false;
  if (pixel.x() < 0.0 || pixel.y() < 0.0 || pixel.x() > kWidth - 1 || pixel.y() > kHeight - 1) {
    return false;
  }
  // Written only on success, whereas `pixel` may already have changed when a point outside the
  // image is refused.
  distance = inCamera.norm();
  return true;
}

void BoxWorld::stepUncertainty(int frame,
                               Eigen::Matrix3d& orientationUncertainty,
                               Eigen::Matrix3d& positionUncertainty) {
  // The factors cycle with periods 3 and 5, so neighbouring steps differ and a mix-up shows. Frame
  // 7 gives 2e-6 for orientation and 3e-4 times (1, 2, 3) for position.
  orientationUncertainty = 1e-6 * (1 + frame % 3) * Eigen::Matrix3d::Identity();
  positionUncertainty = 1e-4 * (1 + frame % 5) * Eigen::Vector3d(1.0, 2.0, 3.0).asDiagonal();
}

slam::Slam::Input BoxWorld::input(int frame) {
  using Status = tracker::Feature::Status;
  slam::Slam::Input input;
  std::vector<std::shared_ptr<tracker::Image>> images;
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    images.push_back(std::make_shared<tracker_frames::StubImage>(cameras_[i], static_cast<int>(i)));
  }
  input.frameSet = series_->withImages(images);
  input.frameNumber = frame;

  for (std::size_t i = 0; i < points_.size(); ++i) {
    Eigen::Vector2d pixel;
    double distance = 0.0;
    if (!project(frame, 0, points_[i], pixel, distance)) continue;
    tracker::Feature track;
    track.id = trackId(i);
    track.cameras = {0, -1};
    track.status = {Status::TRACKED, Status::NONE};
    track.pixels[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    // The distance from the camera centre, not z.
    track.depth = static_cast<float>(distance);
    Eigen::Vector2d second;
    double secondDistance = 0.0;
    if (settings_.stereo && project(frame, 1, points_[i], second, secondDistance)) {
      track.cameras[1] = 1;
      track.status[1] = Status::TRACKED;
      track.pixels[1] = {static_cast<float>(second.x()), static_cast<float>(second.y())};
    }
    input.tracks.push_back(track);
    // Added together with the track, so `descriptors32[k]` belongs to `tracks[k]` even though
    // unseen points are skipped.
    if (settings_.pointDescriptors) {
      input.descriptors32.emplace_back().views[0] = descriptors_[i];
    }
  }

  // The cast keeps the subtraction signed. With 12 poses, frame 20 reaches back to 9, while frame
  // 5 would give -6 and stops at 0.
  const int oldest = std::max(0, frame - static_cast<int>(settings_.trailLength) + 1);
  for (int k = frame; k >= oldest; --k) {
    slam::Slam::Input::TrailPose item;
    item.pose = cameraToWorld(k).inverse().toMatrix();
    if (k > oldest) stepUncertainty(k, item.orientationUncertainty, item.positionUncertainty);
    item.time = k * settings_.frameInterval;
    item.frameNumber = k;
    input.poseTrail.push_back(item);
  }
  return input;
}

}  // namespace boxworld
