#pragma once

#include "slam/types.hpp"
#include "tracker/binary_descriptor.hpp"
#include "tracker/feature.hpp"
#include "tracker/point_cloud.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace api {
class OutputProcessor;
}

namespace denserec {
struct Mesh;
}

namespace odometry {
struct Parameters;
}

namespace tracker {
struct FrameSet;
}

namespace slam {

class DebugPublisher;

// The SLAM service of the odometry: key-frame candidates go in as `Input`s, what SLAM learned
// comes back as `Result`s. Both records are pooled and reused, so every producer overwrites each
// field it means to set.
//
// Transforms are 4x4 double matrices, column-major. A world-to-camera transform maps world
// coordinates to those of the frame set's primary camera (the first frame to track); the world is
// the odometry world in the input and the SLAM map frame in the result. Frame numbers are the
// odometry's, times seconds of the filter's clock.
class Slam {
 public:
  // One key-frame candidate of the odometry.
  struct Input {
    // A pose of the odometry's camera trail with its uncertainty given the next older pose.
    struct TrailPose {
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world to camera (odometry world)
      // s I, s the Frobenius norm of the quaternion block of the conditional covariance.
      Eigen::Matrix3d orientationUncertainty = Eigen::Matrix3d::Zero();
      // The position block of the conditional covariance.
      Eigen::Matrix3d positionUncertainty = Eigen::Matrix3d::Zero();
      double time = 0.0;
      std::int32_t frameNumber = 0;

      EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    std::shared_ptr<const tracker::FrameSet> frameSet;
    // The candidate's tracks in the frame stage's order. Each feature's `depth` holds the distance
    // in metres from the seeing camera's centre to the track's odometry landmark, -1 when the
    // filter has none.
    std::vector<tracker::Feature> tracks;
    // One record per track, in the order of `tracks`; at most one of the two lists is filled,
    // chosen by the frame set's descriptor kind.
    std::vector<tracker::FeatureDescriptors32> descriptors32;
    std::vector<tracker::FeatureDescriptors64> descriptors64;
    // The candidate and the older poses still in the filter's trail, newest first; the oldest has
    // zero uncertainty. Never empty when the input reaches SLAM.
    std::vector<TrailPose, Eigen::aligned_allocator<TrailPose>> poseTrail;
    // From the oldest buffered lidar scan not older than the candidate; empty when none.
    tracker::PointCloud lidarCloud;
    // Absent unless an external pose or a GNSS fix was available at the candidate's time.
    AbsolutePosePrior absolutePosePrior;
    // The odometry has set its pose from an external pose at least once: the map's gauge is
    // given from outside, so global bundle adjustment holds no key frame fixed.
    bool externalPosesActive = false;
    std::int32_t frameNumber = 0;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  // What SLAM learned from one input.
  struct Result {
    struct MapPoint {
      struct Observation {
        std::uint64_t keyFrameIndex = 0;  // into `keyFrames`
        std::uint64_t entryIndex = 0;     // into that key frame's `observations`
      };

      std::int32_t mapPointId = 0;
      std::int32_t trackId = -1;  // the odometry track seen as this map point; -1: none
      Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map coordinates, metres
      std::vector<Observation> observations;
    };

    struct KeyFrame {
      struct Observation {
        std::uint64_t mapPointIndex = 0;  // into `mapPoints`
        // The observation's first key point unprojected by its camera model: normalized image
        // coordinates; NaN when it does not unproject (then no map-point item refers to it).
        float x = 0.0f;
        float y = 0.0f;
      };

      double time = 0.0;
      std::int32_t frameNumber = 0;
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world to camera, map coordinates
      std::vector<Observation> observations;

      EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    // The SLAM step's own tracking verdict.
    bool status = false;
    std::vector<MapPoint> mapPoints;
    // The newest key frame and up to four predecessors, newest first; or one entry for the input
    // frame when the step made no key frame.
    std::vector<KeyFrame, Eigen::aligned_allocator<KeyFrame>> keyFrames;
    // The latest dense mesh; null without dense reconstruction.
    std::shared_ptr<const denserec::Mesh> mesh;
    // The step's VIO constraint was refined by lidar ICP.
    bool icpRefined = false;
  };

  // The handle of one submitted input: `future` delivers its result, or the exception its step
  // threw. The record comes from a pool and goes back when the submitter and the service have
  // dropped it; the result likewise, once the consumer drops it.
  struct AsyncResult {
    std::promise<std::shared_ptr<Result>> promise;
    std::future<std::shared_ptr<Result>> future;
  };

  // The engine. `parameters` and `outputProcessor` must outlive it; without an output processor
  // no mapper runs (no mapper output, and `recEnabled` is refused). With `slamThread` the steps run one at a time, in submission
  // order, on a worker thread of the engine; otherwise inline in addFrame. Throws
  // std::runtime_error for SLAM keys it cannot run with, naming the key. Defined in the engine
  // library (quillmere_slam_engine): code above the odometry builds the engine and hands it down,
  // so that the odometry links only this interface.
  static std::unique_ptr<Slam> create(const odometry::Parameters& parameters,
                                      api::OutputProcessor* outputProcessor);

  // Lets the step in progress finish and drops the inputs still queued (their futures then
  // report a broken promise), then runs the pipelines' shutdown work (final optimisation, map
  // file, final mapper output, pose dump) on the calling thread. Take every outstanding result
  // first.
  virtual ~Slam() = default;

  // Submits one input (not null: std::invalid_argument). Without a worker thread the step runs
  // now and the future is ready on return. The input must not change until its future is ready.
  virtual std::shared_ptr<AsyncResult> addFrame(std::shared_ptr<const Input> input) = 0;

  // The debug sink (not owned, may be null) for the pipelines made after this call: one already
  // running keeps the sink it was made with.
  virtual void setDebugPublisher(DebugPublisher* publisher) = 0;

  // Runs the step now on the calling thread, filling `result`, with a pipeline and map of its
  // own, apart from those of addFrame. What the step throws leaves here.
  virtual void processSync(std::shared_ptr<const Input> input, Result& result) = 0;
};

// Where the next-generation engine would be made (`useNextGenApi`, `useNextGenVio`): this build
// has none, so it throws std::runtime_error "built without support".
[[noreturn]] std::unique_ptr<Slam> builtWithoutSupport(const odometry::Parameters& parameters,
                                                       api::OutputProcessor* outputProcessor);

}  // namespace slam
