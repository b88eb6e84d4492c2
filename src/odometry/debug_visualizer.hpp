#pragma once

#include <Eigen/Core>

namespace odometry {

// Optional diagnostic observer of the odometry. The engine holds no implementation: callers set
// one to see what the odometry does, and nothing reads anything back from it. Called on the
// processing thread, and by `VioPipeline::pollImuFrontEnd` on the thread that polls.
class DebugVisualizer {
 public:
  virtual ~DebugVisualizer() = default;

  // The public tracking status (INIT 0, TRACKING 1, LOST_TRACKING 2) of the latest frame output.
  virtual void setTrackingStatus(int status) = 0;

  // A delivered pose: time in seconds, IMU-to-world position and orientation (w, x, y, z).
  virtual void addOutputPose(double time,
                             const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation) = 0;

  // The angular velocity (rad/s) and acceleration (m/s², gravity removed) of an IMU-rate output,
  // both in world coordinates.
  virtual void addOutputRates(const Eigen::Vector3f& angularVelocity,
                              const Eigen::Vector3f& acceleration) = 0;
};

}  // namespace odometry
