#pragma once

#include "odometry/output.hpp"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <vector>

namespace tracker {
class Camera;
struct Feature;
struct Frame;
struct FrameSet;
struct PointCloud;
}  // namespace tracker

namespace util {
struct LidarSample;
}

namespace odometry {

class DebugVisualizer;
class EkfStateIndex;
class StateView;
struct Parameters;

// The dense 3-D data that travels with frames: lidar scans turned into key-frame clouds, dense
// stereo depth for feature depths and key-frame clouds, and the sparse cloud of the landmarks seen
// in the current frame. `frames` arguments are a frame set's frames to track, the first camera
// first.
//
// Threads: the back end's processing thread only; no lock.
class PointCloudInput {
 public:
  virtual ~PointCloudInput() = default;

  // Fills `out` from the queued scans (oldest first), in the frame `worldToTarget` maps the world
  // into. With `time` < 0 only the newest scan is used; otherwise scans before `time` (seconds) are
  // dropped. The scan used is removed; an empty scan stays queued and gives an empty cloud. One
  // call uses at most one scan. `view` must hold a pose trail (see preprocessLidarScan).
  virtual void addLidarScans(const StateView& view,
                             std::deque<std::shared_ptr<util::LidarSample>>& scans,
                             tracker::PointCloud& out,
                             int frameNumber,
                             const Eigen::Matrix4d& worldToTarget,
                             double time) = 0;

  // With `computeStereoPointCloud`: colours the dense cloud of the frame set's depth (its depth
  // provider's, else the first frame's) from the matching image, writes the colours into that
  // cloud, so that a key frame made from the frame set carries them, and hands the cloud to the
  // debug visualizer when one is set. A point outside the image gets colour 0. Call it before
  // the frame set reaches another thread that reads the cloud.
  virtual void addDepthFrame(const tracker::FrameSet& frameSet,
                             const std::vector<tracker::Frame*>& frames) = 0;

  // Dense stereo depth for the frame set's first frame, when it is a rectified stereo pair: into
  // its first tracker image when the frame set carries both of the pair's, else into the first
  // frame to track.
  virtual void computeStereoDepth(const tracker::FrameSet& frameSet) = 0;

  // Replaces `out` with one point (kind 1) per track of the index's current pose seen first by
  // camera 0 whose landmark is known without triangulation. `view` must be up to date with the
  // frames; `camera` is the first frame's.
  virtual void buildMeasurement(const StateView& view,
                                const EkfStateIndex& stateIndex,
                                const tracker::Camera& camera,
                                const std::vector<tracker::Frame*>& frames,
                                const tracker::FrameSet& frameSet,
                                std::vector<VisualUpdatePoint>& out) = 0;

  // With `computeDenseStereoDepth`, at least two frames and rectified input (`alreadyRectified` or
  // `useRectification`): computes dense stereo depth and writes it into the camera-0 features
  // (Feature::depth holds the depth, negative when unknown).
  virtual void addFrameSet(const tracker::FrameSet& frameSet,
                           const std::vector<tracker::Frame*>& frames,
                           std::vector<tracker::Feature>& features) = 0;

  // May be null; a set visualizer must outlive its use here.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;

  // No estimator, no visualizer. With `useLidar`, throws what checkLidarParameters throws.
  // `parameters` must outlive the component.
  static std::unique_ptr<PointCloudInput> create(const Parameters& parameters);
};

// Resizes `out` to one list per frame and fills list i with the pixel of every map point (world
// coordinates) in frame i at the view's current pose, (-1, -1) for a point that does not project.
void projectMapPointsToCameras(const StateView& view,
                               const std::vector<tracker::Frame*>& frames,
                               const std::vector<Eigen::Vector3d>& mapPoints,
                               std::vector<std::vector<Eigen::Vector2f>>& out);

}  // namespace odometry
