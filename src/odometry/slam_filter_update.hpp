#pragma once

#include "slam/slam.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

class DebugVisualizer;
class EKF;
class EkfStateIndex;
struct SlamFilterUpdateParameters;
struct SlamIcpParameters;

// A key frame of a SLAM result that is still in the filter's trail.
struct SlamKeyFrameMatch {
  // The state index's pose: 0 the current frame, k >= 1 the filter's trail slot k - 1.
  int poseIndex = 0;
  std::size_t keyFrameIndex = 0;  // into the result's `keyFrames`
  int frameNumber = 0;
};

// Feeds an applied SLAM result into the filter, by `slamEkfUpdateType`:
// - HYBRID_MAP: the map points matched to tracks take free hybrid-map slots;
// - KEYFRAMES, ORB: each map point is a fixed point observed from the trail poses of the matched
//   key frames (through the key frames' SLAM poses, or the SLAM key points); when none passes the
//   filter's test, the filter is moved onto the first matched key frame's SLAM position and
//   heading, keeping its tilt;
// - POSES, ICP: the SLAM poses of the matched key frames become relative (or absolute) pose
//   measurements of their trail poses;
// - NONE, ALL_FRAMES: nothing.
// A result with status 0 changes nothing. Map points and key-frame poses are read in map
// coordinates as the result holds them; map points (measured or put into the hybrid map) and the
// SLAM poses measured without the filter's own orientation are first moved into the filter's
// frame by `slamToOdometry`, so a filter that runs offset from the map (the outputs carry that
// offset) still sees every point and pose where it is.
//
// Threads: the back end's processing thread only; no lock.
class SlamFilterUpdate {
 public:
  virtual ~SlamFilterUpdate() = default;

  // `frames` the current frame set's frames to track (frame 0 must exist); `matches` the result's
  // key frames found in the trail, in result order, not empty. `engine` shuffles the map points;
  // `visualizer` (may be null) sees the pose measurements. Throws std::out_of_range for a key
  // frame or key point outside the result.
  virtual void apply(EKF& ekf,
                     EkfStateIndex& stateIndex,
                     const std::vector<tracker::Frame*>& frames,
                     const slam::Slam::Result& result,
                     const std::vector<SlamKeyFrameMatch>& matches,
                     const Eigen::Matrix4d& slamToOdometry,
                     std::mt19937& engine,
                     DebugVisualizer* visualizer) = 0;

  // `parameters` and `icp` must outlive the update; their keys are read at every call.
  static std::unique_ptr<SlamFilterUpdate> create(const SlamFilterUpdateParameters& parameters,
                                                  const SlamIcpParameters& icp);
};

}  // namespace odometry
