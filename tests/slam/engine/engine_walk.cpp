/*
 * Sets up the box world for SLAM engine tests and makes its input frames, adding a synthetic lidar
 * scan when asked. The constructor adjusts the shared parameter record before it builds the world
 * from it; input() then takes a frame from that world and samples the box's six faces in the
 * camera's coordinates.
 */
#include "engine_walk.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "tracker/point_cloud.hpp"

namespace engine_test {
namespace {

// Spacing of the lidar grid on the box's faces, metres.
constexpr double kScanSpacing = 0.25;

}  // namespace

EngineWalk::EngineWalk(boxworld::Settings settings) : settings_(settings) {
  slam.useSlam = true;
  parameters.part<odometry::SlamFeatureParameters>().maxKeypoints =
      0;  // no images: the tracks and their descriptors only
  // The scan from input() has positions and a centre but no normals, which point-to-plane ICP
  // would need.
  icp.icpPointToPlane = false;
  icp.icpMaxCorrespondenceAngle = 0.0f;
  world_ = std::make_unique<boxworld::BoxWorld>(parameters.tracker, settings_);
}

boxworld::Settings EngineWalk::defaultSettings() {
  boxworld::Settings settings;
  settings.pointCount = 1500;
  settings.pointDescriptors = true;
  return settings;
}

slam::Slam::Input EngineWalk::input(int frame) {
  slam::Slam::Input input = world_->input(frame);
  if (!lidar) return input;
  const util::RigidPose worldToCamera = world_->cameraToWorld(frame).inverse();
  const Eigen::Vector3d& size = settings_.size;
  const auto add = [&](const Eigen::Vector3d& point) {
    input.lidarCloud.points.push_back(
        (worldToCamera.orientation * point + worldToCamera.position).cast<float>());
  };
  // Floor, ceiling and the two walls across y. Both ends are included, so a side of 1 m gives 5
  // samples, and points on shared edges occur more than once.
  for (double a = 0.0; a <= size.x(); a += kScanSpacing) {
    for (double b = 0.0; b <= size.y(); b += kScanSpacing) {
      add({a, b, 0.0});
      add({a, b, size.z()});
    }
    for (double z = 0.0; z <= size.z(); z += kScanSpacing) {
      add({a, 0.0, z});
      add({a, size.y(), z});
    }
  }
  // The two walls across x complete the box.
  for (double b = 0.0; b <= size.y(); b += kScanSpacing) {
    for (double z = 0.0; z <= size.z(); z += kScanSpacing) {
      add({0.0, b, z});
      add({size.x(), b, z});
    }
  }
  // The centre is the mean of the points after their move into camera coordinates. The loops start
  // at 0, so a box of non-negative size leaves no empty cloud to divide by.
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f& point : input.lidarCloud.points) sum += point;
  input.lidarCloud.center = sum / static_cast<float>(input.lidarCloud.points.size());
  return input;
}

}  // namespace engine_test
