// Camera poses over the filter's trail. For a pose (p, q) and a frame's IMU-to-camera transform
// [M t]: Rc = M R(q) and c = p − Rcᵀ t, the point where Rc (X − p) + t vanishes.
#include "odometry/camera_poses.hpp"

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "tracker/frame.hpp"
#include "util/pose_math.hpp"

namespace odometry {

// Turns poses of the filter's trail into camera centres and world-to-camera rotations, and tests
// world points against them. The single-pose function fills two outputs; the batch one also keeps
// the derivatives by the four quaternion components, and its records are what the depth test
// reads. Records are a snapshot: once the filter changes, they must be computed again.
void trailCameraPose(const EKF& ekf,
                     const std::vector<tracker::Frame*>& frames,
                     int poseIndex,
                     std::size_t camera,
                     Eigen::Vector3d& centre,
                     Eigen::Matrix3d& rotation) {
  const Eigen::Matrix4d imuToCamera = frames.at(camera)->getImuToCamera();
  const Eigen::Vector3d position = ekf.getTrailPosition(poseIndex - 1);
  const Eigen::Vector4d orientation = ekf.getTrailOrientation(poseIndex - 1);
  // Set before the centre, which reads it back: with both rotations the identity, p = (1, 0, 0)
  // and t = (0.1, 0, 0), the centre is (0.9, 0, 0).
  rotation = imuToCamera.topLeftCorner<3, 3>() * util::quaternionToRotationMatrix(orientation);
  centre = position - rotation.transpose() * imuToCamera.topRightCorner<3, 1>();
}

void computeCameraPoses(const EKF& ekf,
                        const std::vector<tracker::Frame*>& frames,
                        const std::vector<PoseCamera>& observations,
                        std::vector<CameraPoseRecord>& records) {
  records.clear();
  records.reserve(observations.size());
  Eigen::Matrix3d imuRotation;
  std::array<Eigen::Matrix3d, 4> imuDerivatives;
  for (const PoseCamera& observation : observations) {
    const Eigen::Matrix4d imuToCamera = frames.at(observation.camera)->getImuToCamera();
    const Eigen::Matrix3d M = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = imuToCamera.topRightCorner<3, 1>();
    util::quaternionToRotationMatrixDerivative(
        ekf.getTrailOrientation(observation.pose - 1), imuRotation, imuDerivatives);
    CameraPoseRecord& record = records.emplace_back();
    record.rotation = M * imuRotation;
    record.centre = ekf.getTrailPosition(observation.pose - 1) - record.rotation.transpose() * t;
    // M does not depend on the quaternion, so it multiplies each derivative unchanged.
    for (int m = 0; m < 4; ++m) record.rotationDerivatives[m] = M * imuDerivatives[m];
    record.imuToCameraTranslation = t;
  }
}

bool isPointBehindAnyCamera(const Eigen::Vector3d& point,
                            const std::vector<CameraPoseRecord>& records) {
  for (const CameraPoseRecord& record : records) {
    // Row 2 is the camera's z axis in world coordinates, so the product is the depth. Without
    // records, no camera objects and the answer is false.
    if (record.rotation.row(2).dot(point - record.centre) < 0.0) return true;
  }
  return false;
}

}  // namespace odometry
