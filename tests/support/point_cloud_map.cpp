/*
 * Builds the pieces of a SLAM map with known geometry and measures how far two poses lie apart.
 * Camera poses are made from a position and two angles, put into a map as key frames that carry a
 * point cloud, and chained by passing the id of an earlier key frame. No state is kept here
 * between calls: the caller's map holds the result.
 */
#include "support/point_cloud_map.hpp"

#include "slam/map.hpp"
#include "tracker/point_cloud.hpp"

#include "support/simulator.hpp"

#include <cmath>

namespace support {

Eigen::AlignedBox3d simulatorRoom() {
  sim::SimulatorSettings settings;
  settings.duration = 1.0;
  return sim::buildSimulator(settings)->room();
}

util::RigidPose lookingPose(const Eigen::Vector3d& position, double yawRad, double pitchDownRad) {
  const Eigen::Vector3d forward(std::cos(yawRad) * std::cos(pitchDownRad),
                                std::sin(yawRad) * std::cos(pitchDownRad),
                                -std::sin(pitchDownRad));
  // Yaw 0 and pitch 0 give forward (1, 0, 0), right (0, -1, 0) and down (0, 0, -1). Pitch must
  // stay short of 90° either way: with forward parallel to z there is no right axis.
  const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d down = forward.cross(right);
  Eigen::Matrix3d rotation;
  rotation << right, down, forward;
  return util::RigidPose::fromPositionAndOrientation(position, Eigen::Quaterniond(rotation));
}

slam::KeyFrame& addCloudKeyFrame(slam::Map& map,
                                 std::int32_t id,
                                 double time,
                                 const util::RigidPose& pose,
                                 std::shared_ptr<const tracker::PointCloud> cloud,
                                 std::int32_t previousId,
                                 const util::RigidPose& laterFromEarlier) {
  slam::KeyFrame& keyFrame = map.addKeyFrame(id);
  keyFrame.time = time;
  keyFrame.pose = pose;
  keyFrame.vioPose = pose;
  keyFrame.pointCloud = std::move(cloud);
  if (previousId > 0) {
    map.setPreviousKeyFrame(id, previousId);
    slam::PoseUncertainty uncertainty = slam::PoseUncertainty::Zero();
    // Fills indices 0, 4, 8 and 9, 13, 17, the diagonals of two 3x3 blocks; 1e-4 means a standard
    // deviation of 0.01 rad or 1 cm.
    for (int i = 0; i < 3; ++i) {
      uncertainty[i * 4] = 1e-4f;      // orientation, rad²
      uncertainty[9 + i * 4] = 1e-4f;  // position, m²
    }
    slam::makeVioConstraint(map.addVioConstraint(previousId, id), laterFromEarlier, uncertainty);
  }
  return keyFrame;
}

util::RigidPose perturbed(const util::RigidPose& pose,
                          double yawDeg,
                          const Eigen::Vector3d& offset) {
  // Multiplying from the left turns about the world's z, not the camera's; the position is not
  // swung round.
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(yawDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
  return util::RigidPose::fromPositionAndOrientation(pose.position + offset,
                                                     turn * pose.orientation);
}

double positionError(const util::RigidPose& a, const util::RigidPose& b) {
  return (a.position - b.position).norm();
}

double angleErrorDeg(const util::RigidPose& a, const util::RigidPose& b) {
  return a.orientation.angularDistance(b.orientation) * 180.0 / M_PI;
}

}  // namespace support
