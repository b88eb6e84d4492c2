#pragma once

#include "odometry/camera_pose_record.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

class EKF;
struct PoseCamera;

// Centre and world-to-camera rotation of camera `camera` (an index into `frames`) at pose
// `poseIndex` (0 the current pose, k >= 1 the filter's trail slot k − 1). A camera outside
// `frames` throws std::out_of_range.
void trailCameraPose(const EKF& ekf,
                     const std::vector<tracker::Frame*>& frames,
                     int poseIndex,
                     std::size_t camera,
                     Eigen::Vector3d& centre,
                     Eigen::Matrix3d& rotation);

// Clears `records` and appends one record per observation, in order, with the rotation
// derivatives and no stereo point. A camera outside `frames` throws std::out_of_range.
// Back-end thread only (it reads the live filter); keeps no state.
void computeCameraPoses(const EKF& ekf,
                        const std::vector<tracker::Frame*>& frames,
                        const std::vector<PoseCamera>& observations,
                        std::vector<CameraPoseRecord>& records);

// True as soon as one record sees `point` (world) at a negative depth; a depth of exactly 0 counts
// as in front.
bool isPointBehindAnyCamera(const Eigen::Vector3d& point,
                            const std::vector<CameraPoseRecord>& records);

}  // namespace odometry
