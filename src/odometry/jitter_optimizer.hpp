#pragma once

#include "odometry/jump_filter_pose.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace tracker {
class Camera;
}

namespace odometry {

class DebugVisualizer;
struct Output;
struct OdometryJumpFilterParameters;

// The second stage of the output jump filter. It keeps up to 30 landmarks (world points tied to
// track ids, fixed when made) and refines the camera pose of a frame so that the viewing rays of
// the current features point at their landmarks, while priors hold the pose near the jump
// filter's blended pose. While the device moves little the landmarks stay the same, so the
// reported pose stays anchored to them. A landmark is dropped when its track is not seen, when it
// does not fit, or when the camera is more than 0.5 m from where it was made.
//
// Threads: the back end's processing thread only; no lock.
class JitterOptimizer {
 public:
  virtual ~JitterOptimizer() = default;

  // Refines the pose for one frame. `blendedPosition` is the jump filter's blended position and
  // `state` its pose, whose orientation is the input orientation; `output` is the frame's record
  // (its pose and its point list, which must be present; read only), `imuToCamera` the first
  // frame's transform and `camera` its model. True: `state`'s position and orientation hold the
  // refined pose (with fewer than 5 matched features, the blended pose itself). False: the
  // refinement left too few features or moved the camera farther than `jumpFilterMaxDeviation`;
  // all landmarks are gone and `state` is unchanged.
  virtual bool optimize(const Eigen::Vector3d& blendedPosition,
                        const tracker::Camera& camera,
                        const Output& output,
                        const Eigen::Matrix4d& imuToCamera,
                        JumpFilterPose& state) = 0;

  virtual void clearLandmarks() = 0;

  // Receives every stored landmark of a frame and the end of the frame; may be null. A set
  // visualizer must outlive its use.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;
};

// Seeds its random generator with `rngSeed`; reads `jumpFilterMaxDeviation` at every call, so
// `parameters` must outlive it.
std::unique_ptr<JitterOptimizer> createJitterOptimizer(
    const OdometryJumpFilterParameters& parameters, std::int32_t rngSeed);

}  // namespace odometry
