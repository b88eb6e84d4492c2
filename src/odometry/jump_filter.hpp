#pragma once

#include "odometry/jump_filter_pose.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracker {
class Camera;
struct Frame;
}  // namespace tracker

namespace odometry {

class DebugVisualizer;
struct Output;
struct OdometryJumpFilterParameters;

struct JumpFilterInput {
  // The back end's pose of this frame, from its output record.
  JumpFilterPose pose;
  // How far the filter position moved over the last frame step, in output world axes (m).
  Eigen::Vector3d displacement = Eigen::Vector3d::Zero();
  // Seconds since the previous frame set; 0 for the first.
  double timeStep = 0.0;
};

// Smooths the pose the back end reports for each frame. It keeps a reported position of its own
// that follows the back end's smoothly: a deviation from the back end's position is closed at a
// rate proportional to the distance travelled (`jumpFilterPoseTrailAlpha`), beyond the soft limit
// (`jumpFilterMaxDeviationSoft`) also over time, and beyond the hard limit
// (`jumpFilterMaxDeviation`) the filter restarts from the back end's pose. Below
// `jumpFilterStickyThresholdVelocity` the predicted motion is scaled down, and with
// `jumpFilterJitterOptimizerEnabled` the jitter optimiser anchors the pose on persistent
// landmarks.
//
// Threads: the back end's processing thread only; no lock.
class JumpFilter {
 public:
  virtual ~JumpFilter() = default;

  // Rewrites position, orientation, velocity and angular velocity of `output` (the frame's
  // complete output record; its points feed the jitter optimiser). `camera` is the first frame's
  // camera and `frames` the frame set's frames to track: frames[0] gives the IMU-to-camera
  // transform (an empty list throws std::out_of_range).
  virtual void filter(const JumpFilterInput& input,
                      const tracker::Camera& camera,
                      Output& output,
                      const std::vector<tracker::Frame*>& frames) = 0;

  // The observer of the jitter landmarks; may be null. A set visualizer must outlive its use.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;

  // The fraction in [0, 1] of the way from the previous reported position to the input position
  // that the reported position moves: alpha·stepLength / deviation (at most 1), and beyond the soft
  // limit at least (1 − exp(−timeStep / timeConstant))·(1 − softLimit / deviation). 0 for a
  // deviation of at most 1e-10 m.
  static double blendWeight(double deviation,
                            double stepLength,
                            double timeStep,
                            double alpha,
                            double timeConstant,
                            double softLimit);

  // Writes the pose into the output record (angular velocity rounded to single precision).
  static void writePose(const JumpFilterPose& pose, Output& output);
};

// Its first call reports its input unchanged. Reads its keys at every call, so `parameters` must
// outlive it; `rngSeed` seeds the jitter optimizer.
std::unique_ptr<JumpFilter> createJumpFilter(const OdometryJumpFilterParameters& parameters,
                                             std::int32_t rngSeed);

}  // namespace odometry
