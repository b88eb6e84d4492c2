#pragma once

#include "odometry/tracked_frame_set.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {
class Camera;
}  // namespace tracker

namespace odometry {

class DebugVisualizer;
class EKF;
class EkfStateIndex;
struct Parameters;

// Steadies the filter during its first frames with a stereo rig. It keeps the stereo points of one
// frame, placed in the world with the filter's pose of that frame, as a reference; on each later
// frame it estimates the camera pose against them with the absolute-pose RANSAC (each point seen
// in the direction of its current stereo point, so that both ends carry the same stereo
// mismatch) and gives the filter the motion since the reference frame as a relative pose between
// the current pose and that frame's trail pose: vision sees the motion, not where both poses lie.
// A frame off its IMU sample lends the reference only stereo points moved to the sample's time.
// The back end calls `process` instead of the visual update until `isDone`.
//
// Threads: the back end's processing thread only; nothing locks.
class EkfInit {
 public:
  virtual ~EkfInit() = default;

  // `visualizer` (null: none) must outlive its use here; it is not owned.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;

  // True once the rig turned out to have no stereo pair, or after `cameraTrailLength` / 2 filter
  // updates since the reference was last lost for lack of correspondences. Never turns false.
  virtual bool isDone() const = 0;

  // One frame, after its tracks were recorded as pose 0 of `stateIndex` and before the trail is
  // augmented with it. `frame.frames` holds at least one frame; `frames[0]` is camera 0, whose
  // model `camera` is and whose observations alone are used. Of `frame.tracks` only the ids are
  // read; of `frame.frameSet` only `frameIndex`, the number the state index records for its poses.
  //
  // Returns true when it updated the filter (one relative pose update against the reference
  // frame's trail pose, or, once that frame has left the trail, against the pose and covariance
  // the filter had when it took the reference; with the covariance the solve's inlier residuals
  // and geometry give, plus `ekfInitR` as a floor), and on the first call for a rig without stereo
  // pairs, which ends the start-up untouched. Returns false, leaving the filter untouched, while it
  // takes a reference, when the reference frame left the trail, when too few reference tracks are
  // seen and when no pose is found or its inliers do not fix all six degrees of freedom.
  virtual bool process(EKF& ekf,
                       const EkfStateIndex& stateIndex,
                       const tracker::Camera& camera,
                       const TrackedFrameSet& frame) = 0;
};

// The start-up's solve gives the current camera's world-to-camera transform T against the
// reference points; an error (δθ, δt) of it on the camera side, T' = [exp(δθ×) δt; 0 0 0 1] T,
// changes the residual ξ (`relativePoseResidual`) of the IMU motion it measures by J (δθ, δt), J
// this matrix (exact to first order). `imuToCamera` maps IMU into camera coordinates.
Eigen::Matrix<double, 6, 6> relativePoseBySolveError(const Eigen::Matrix4d& imuToCamera);

// Null without `useIndependentStereoTriangulation` (the stereo points come from it). Needs
// `useStereo` (fatal otherwise: the back end builds it only for a stereo rig). Builds the pose
// RANSAC now, which reseeds the solver kit's engine of the calling thread with `ransacRngSeed`.
// `parameters` must outlive the object.
std::unique_ptr<EkfInit> createEkfInit(const Parameters& parameters);

}  // namespace odometry
