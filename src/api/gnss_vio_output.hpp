#pragma once

#include "api/types.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace util {
class WgsToLocalConverter;
}

namespace api {

// What an output knows of the session's cameras, per camera index. The output and the GNSS
// output it carries read camera poses from it.
struct OutputCameras {
  // Row-major transforms from camera coordinates into the output frame.
  std::vector<quillmere::Matrix4> cameraToOutput;
  std::vector<std::shared_ptr<const quillmere::Camera>> cameras;

  // The pose of camera `cameraId` attached to `pose` (a pose of the output frame):
  // {Pose::fromMatrix(pose.time, pose.asMatrix() · cameraToOutput[cameraId]), cameras[cameraId]}.
  // An index outside either list throws std::out_of_range (checked in that order).
  quillmere::CameraPose cameraPose(std::int32_t cameraId, const quillmere::Pose& pose) const;
};

// The GNSS output of a fused pose. `carrier` is the camera data of the output that will hold the
// result in its `globalPose`: the GNSS output does not keep it alive, and getEnuCameraPose throws
// std::runtime_error once it is gone. `fusedPose` is already in the output frame; its position is
// local east-north-up metres of `converter`, whose origin and scale the result keeps. Velocity
// and covariances are copied as the odometry gives them (column-major in, row-major out).
std::shared_ptr<quillmere::GnssVioOutput> createGnssVioOutput(
    std::weak_ptr<const OutputCameras> carrier,
    const quillmere::Pose& fusedPose,
    const Eigen::Vector3d& velocity,
    const Eigen::Matrix3d& positionCovariance,
    const Eigen::Matrix3d& velocityCovariance,
    const util::WgsToLocalConverter& converter);

}  // namespace api
