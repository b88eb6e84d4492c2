#pragma once

#include "odometry/slam_filter_update.hpp"
#include "slam/slam.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

class DebugVisualizer;
class EKF;
class EkfStateIndex;
class StateView;
struct Parameters;
struct VisualUpdateFrame;
struct VisualUpdateOutput;

// What one frame's visual update did; the tracking status and the frame stage read it.
struct VisualUpdateStats {
  int attemptedUpdates = 0;     // tracks that reached the measurement Jacobian
  int successfulUpdates = 0;    // tracks applied to the filter or promoted to the hybrid map
  int behindCameraUpdates = 0;  // attempted tracks whose triangulated point lay behind a camera
  // Tracks blacklisted in this frame, in order (empty unless `blacklistTracks`).
  std::vector<int> rejectedTracks;
};

// Fuses a frame's feature tracks into the filter. Per frame the candidates are ordered (at random
// or weighted by a track score, hybrid-map tracks first); each track's selected observations over
// the camera trail give a point (triangulated, the filter's hybrid-map point, or a SLAM map point),
// a stacked measurement in normalized image coordinates and its Jacobian over the trail poses,
// which the filter's chi-square and RMS tests gate. Accepted tracks update the filter one by one
// or in batches, or take a free hybrid-map slot; rejected ones loosen the gates for the rest of the
// frame and are skipped in the next. Pixel thresholds are divided by the first camera's focal
// length.
//
// Owns an MT19937 engine seeded with `rngSeed`: for the same seed and inputs the updates repeat
// exactly. The blacklist and the engine carry over from frame to frame.
//
// Threads: the back end's processing thread only; nothing locks.
class VisualUpdate {
 public:
  virtual ~VisualUpdate() = default;

  // The observer may be null; it is not owned and must outlive its use.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;

  // One frame's update. `candidates` are indices into the frame's tracks, reordered in place. The
  // SLAM points and their track index are read only with `fixedMap` and the `ALL_FRAMES` SLAM
  // update type (and the index for scoring). Throws std::out_of_range for an index outside the
  // tracks, the SLAM points or the frames, or an accepted track missing from the index's current
  // pose.
  virtual void update(EKF& ekf,
                      EkfStateIndex& stateIndex,
                      const StateView& stateView,
                      const VisualUpdateFrame& frame,
                      std::vector<std::size_t>& candidates,
                      const VisualUpdateOutput& output) = 0;

  // Feeds an applied SLAM result into the filter (see SlamFilterUpdate); draws from the same
  // engine as update().
  virtual void slamUpdate(EKF& ekf,
                          EkfStateIndex& stateIndex,
                          const std::vector<tracker::Frame*>& frames,
                          const slam::Slam::Result& result,
                          const std::vector<SlamKeyFrameMatch>& matches,
                          const Eigen::Matrix4d& slamToOdometry) = 0;
};

// `parameters` must outlive the visual update. With `printVisualUpdateStats` the outcome counts of
// all frames are printed to standard error when the visual update is destroyed.
std::unique_ptr<VisualUpdate> createVisualUpdate(const Parameters& parameters);

}  // namespace odometry
