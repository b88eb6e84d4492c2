#pragma once

#include "odometry/slam_filter_update.hpp"
#include "slam/slam.hpp"

#include <absl/container/flat_hash_map.h>

#include <functional>
#include <memory>
#include <vector>

namespace denserec {
struct Mesh;
}

namespace util {
template <typename T>
class Allocator;
}

namespace odometry {

class DebugVisualizer;
class EKF;
class EkfStateIndex;
class EkfStateView;
class PointCloudInput;
class SlamOdometryCoordinateTransformer;
struct FilterFusions;
struct Parameters;
struct ProcessedFrame;

// Makes the SLAM engine of a back end; code above the odometry supplies it, so that the odometry
// links only the engine's interface.
using SlamFactory = std::function<std::unique_ptr<slam::Slam>(const Parameters&)>;

// The odometry side of SLAM. Every `keyframeCandidateInterval`-th frame (while tracking and
// moving) becomes a key-frame candidate; its input waits `delayFrames` frames, so that the filter
// refines the candidate's pose, then goes to the engine with the trail of odometry poses and
// their uncertainties, a lidar cloud and an absolute pose prior. `waitForResultsFrames` frames
// later (or, with `noWaitingForResults`, as soon as it is ready) the result is applied: its key
// frames still in the filter's trail re-align the map frame with the odometry frame, optionally
// drive the filter (see SlamFilterUpdate), and its map points, in odometry coordinates, serve the
// per-frame visual update and the outputs until the next applied result. Frame numbers are the
// frame sets' `frameIndex`.
//
// Threads: the back end's processing thread only. The engine may run the step on its own thread;
// inputs are touched only before submission, results only after their futures are ready.
class SlamHandler {
 public:
  // Takes every outstanding result (waiting for it; an exception its step stored is reported as
  // a warning line, never thrown), then destroys the engine, which runs its shutdown work here.
  virtual ~SlamHandler() = default;

  // Runs once per processed frame; a candidate needs a moving frame. `candidate` is set when the
  // frame became a candidate. Returns true when a result was applied. An exception the SLAM step
  // stored is thrown here when its result is taken.
  virtual bool processFrame(EKF& ekf,
                            EkfStateIndex& stateIndex,
                            EkfStateView& stateView,
                            const ProcessedFrame& frame,
                            const FilterFusions& fusions,
                            bool& candidate) = 0;

  // The map points of the last applied result, positions in odometry coordinates.
  virtual const std::vector<slam::Slam::Result::MapPoint>& slamObservations() const = 0;
  // Track id → index in slamObservations() of the map point matched to it (the later one of two).
  virtual const absl::flat_hash_map<int, int>& trackMapPoints() const = 0;
  // The mesh of the last applied result that carried one; null before.
  virtual std::shared_ptr<const denserec::Mesh> latestMesh() const = 0;
  // The step's verdict in the last applied result; 0 before any.
  virtual bool status() const = 0;

  // Gives the engine the visualizer's SLAM debug publisher and the visualizer each new mesh. May
  // be null; a set visualizer must outlive its use here.
  virtual void setDebugVisualizer(DebugVisualizer* visualizer) = 0;

  // Without `useSlam` no engine is made and frames only feed the point-cloud input. Throws
  // std::runtime_error for keys the handler cannot run with ("Invalid SLAM config: ...",
  // "mapLoadPath requires: -fixedMap"), before the engine is made. `parameters`, `inputPool`,
  // `coordinateTransformer` and `pointCloudInput` must outlive the handler.
  static std::unique_ptr<SlamHandler> create(const Parameters& parameters,
                                             util::Allocator<slam::Slam::Input>& inputPool,
                                             const SlamFactory& slamFactory,
                                             SlamOdometryCoordinateTransformer& coordinateTransformer,
                                             PointCloudInput& pointCloudInput);
};

// The trail of odometry poses for an input made at frame `inputFrameNumber`, at frame
// `currentFrameNumber` after its trail augmentation: the filter's current pose, then its trail
// poses from the second on, newest first, each with its uncertainty given the next older one
// (zero for the oldest). Poses of frames after the input's are left out while `delayFrames` is
// not 0. The transformer must be ready.
void buildSlamPoseTrail(const EKF& ekf,
                        const EkfStateIndex& stateIndex,
                        const SlamOdometryCoordinateTransformer& coordinateTransformer,
                        const Parameters& parameters,
                        int inputFrameNumber,
                        int currentFrameNumber,
                        std::vector<slam::Slam::Input::TrailPose,
                                    Eigen::aligned_allocator<slam::Slam::Input::TrailPose>>& trail);

}  // namespace odometry
