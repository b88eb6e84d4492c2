#pragma once

#include <Eigen/Core>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tracker {
struct FrameSet;
}

namespace util {
struct LidarSample;
}

namespace odometry {

struct OdometryInputParameters;
struct OdometryRunParameters;
struct OdometryVisualParameters;

// One IMU step: a gyroscope reading paired with the accelerometer reading nearest to it.
struct ImuSample {
  double time = 0;     // seconds: the gyroscope reading's time, the time of the step
  double accTime = 0;  // seconds: the accelerometer reading's own time
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();  // rad/s
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();   // m/s², gravity included
};

// A GNSS fix in the local east-north-up frame.
struct GnssSample {
  double time = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

// One IMU step with what belongs to it: at most one frame set, at most one GNSS fix and the lidar
// scans that arrived up to it.
struct SyncedSample : ImuSample {
  // Time already shifted into IMU time; null when no frame set belongs to this step.
  std::shared_ptr<const tracker::FrameSet> frameSet;
  std::optional<GnssSample> gnss;
  std::vector<std::shared_ptr<util::LidarSample>> lidar;
};

// Orders the inputs of the odometry by time and releases one SyncedSample per IMU step to a single
// consumer, with the external poses and triggers that have fallen due. Works with a worker thread
// "vio" (`vioThread`) or inline, where the caller that adds an IMU sample runs the consumer before
// the call returns. Every queue is bounded or thinned, so a slow consumer cannot grow memory
// without limit.
//
// Threads: every operation may be called from any thread. The consumer and posted tasks run on
// the processing thread ("vio", or in inline mode one adding or posting caller at a time).
class SampleSync {
 public:
  // An absolute pose from outside, fused by the back end.
  struct PoseSample {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // (w, x, y, z), unit
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0;
  };

  // A request for an output at `time`, carrying the caller's `tag`.
  struct Trigger {
    double time = 0;
    int tag = 0;
  };

  // The consumer: the released sample, then the due poses and the due triggers, each in time
  // order. Triggers are released only after the consumer first returns true.
  using Callback = std::function<bool(SyncedSample& sample,
                                      const std::vector<PoseSample>& poses,
                                      const std::vector<Trigger>& triggers)>;

  // Stops and joins the worker; samples still queued never reach the consumer.
  virtual ~SampleSync() = default;

  // Queues a frame set unless its time repeats the previous one's, and numbers it (`frameIndex`)
  // among the accepted ones; its time becomes IMU time (minus the time shift in force then) when
  // it is released. The caller must not touch it afterwards. With `blockingReplay` and a worker,
  // waits while the frame buffer is full. Never runs the consumer.
  virtual void addFrame(const std::shared_ptr<tracker::FrameSet>& frameSet) = 0;

  // Queues an IMU step; before the first frame set only the newest `maxLeadingImuCount` stay
  // queued. In inline mode then releases whatever is due on the calling thread.
  virtual void addImu(const ImuSample& sample) = 0;

  // Queues a GNSS fix (time in seconds, ENU position in metres and its covariance).
  virtual void addGnss(double time,
                       const Eigen::Vector3d& position,
                       const Eigen::Matrix3d& covariance) = 0;

  virtual void addLidar(std::shared_ptr<util::LidarSample> scan) = 0;
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addPose(const PoseSample& pose) = 0;

  // Seconds subtracted from the times of frame sets released from now on; `imuToCameraShiftSeconds`
  // until the first call.
  virtual void setImuToCameraTimeShift(double shift) = 0;

  // The end of the input: releases every queued IMU step without waiting for later samples or
  // frame sets. Queued frame sets go to their nearest step as usual, the step after the last one
  // taken to come one IMU interval later; frame sets beyond that are dropped with one warning
  // giving their count. Returns once all are released: on the calling thread in inline mode,
  // after waiting for the worker otherwise. Input added later follows the usual rules. Not from
  // the processing thread.
  virtual void flush() = 0;

  // Runs `task` on the processing thread before the next release, serialised with all input, and
  // with `wait` returns only after it has run (an exception it throws is rethrown here). Waits
  // first while another posted task is pending. In inline mode the calling thread runs it. The
  // task must not call back into the synchroniser, and a task must not be posted with `wait` from
  // the processing thread itself.
  virtual void runOnProcessingThread(std::function<void()> task, bool wait) = 0;

  // The exception that ended the "vio" thread, handed out once; null while there is none. The
  // samples added afterwards are never processed, and posted tasks never run. In inline mode the
  // consumer's exceptions reach the input's caller directly. Any thread.
  virtual std::exception_ptr takeError() = 0;
};

// The parts must outlive the synchroniser. Starts the worker when `vioThread` is set.
std::unique_ptr<SampleSync> buildSampleSync(const OdometryInputParameters& parameters,
                                            const OdometryRunParameters& run,
                                            const OdometryVisualParameters& visual,
                                            SampleSync::Callback callback);

}  // namespace odometry
