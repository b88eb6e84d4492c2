#pragma once

#include "odometry/back_end.hpp"
#include "odometry/sample_sync.hpp"

#include <Eigen/Core>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace tracker {
struct FrameSet;
}

namespace util {
struct LidarSample;
}

namespace odometry {

class DebugVisualizer;
struct Output;
struct Parameters;

// The odometry engine as the session API sees it: takes every sensor input, cleans and pairs the
// IMU streams, orders everything by time through the sample synchroniser, runs the back end on each
// synchronised sample, resets a failing back end, and decides which outputs leave through the
// output callback (optionally predicted at IMU rate by the IMU front end).
//
// Threads: the input operations run on the caller's thread (the readings of one IMU sensor from
// one thread at a time). The back end, the output gate and every posted task run on the
// processing thread: the synchroniser's "vio" worker, or with `vioThread` off the caller that adds
// an IMU sample. The output callback is called on the processing thread and, from
// pollImuFrontEnd(), on the polling thread.
class VioPipeline {
 public:
  using OutputCallback = std::function<void(const Output&)>;

  // Makes and replaces back ends: `create` a fresh one, `createFrom` one that takes over the
  // previous one's input store.
  struct BackEndFactory {
    std::function<std::unique_ptr<BackEnd>(const Parameters&)> create;
    std::function<std::unique_ptr<BackEnd>(const Parameters&, std::unique_ptr<BackEnd>&)>
        createFrom;
  };

  // `parameters` must outlive the pipeline. Throws std::runtime_error for keys the pipeline's
  // components cannot run with.
  static std::unique_ptr<VioPipeline> create(const Parameters& parameters,
                                             OutputCallback outputCallback,
                                             BackEndFactory backEndFactory);

  // The engine's form: back ends from createBackEnd() with `slamFactory`, and
  // createBackEndFrom().
  static std::unique_ptr<VioPipeline> create(const Parameters& parameters,
                                             OutputCallback outputCallback,
                                             SlamFactory slamFactory);

  // Stops and joins the "vio" worker first, so that no sample is processed afterwards.
  virtual ~VioPipeline() = default;

  // Posted to the processing thread; return at once.
  virtual void clearImuBiasCovariance() = 0;
  virtual void conditionOnLastPose() = 0;
  // Posted; the pipeline keeps the visualizer (a null one leaves the previous in place) for its
  // own reports and hands it to the back end.
  virtual void setDebugVisualizer(std::shared_ptr<DebugVisualizer> visualizer) = 0;

  // The back end's status text. Touches the back end on the calling thread: call it only where no
  // sample is processed meanwhile (inline mode, or from a posted task).
  virtual std::string statusText() const = 0;

  // Replaces the back end once its filter is initialised, starting the new one from the current
  // pose when `keepPose` is set. Same thread rule as statusText().
  virtual void resetBackEnd(bool keepPose) = 0;

  // IMU readings: angular rate in rad/s, acceleration in m/s², time in seconds.
  virtual void addGyro(const Eigen::Vector3d& gyro, double time) = 0;
  virtual void addAcc(const Eigen::Vector3d& acc, double time) = 0;

  // A GNSS fix: time in seconds, ENU position in metres and its covariance.
  virtual void addGnss(double time,
                       const Eigen::Vector3d& position,
                       const Eigen::Matrix3d& covariance) = 0;
  virtual void addLidar(std::shared_ptr<util::LidarSample> scan) = 0;
  virtual void addExternalPose(const SampleSync::PoseSample& pose) = 0;

  // Delivers the IMU front end's ready outputs to the output callback on the calling thread; does
  // nothing without a front end.
  virtual void pollImuFrontEnd() = 0;

  // A frame set; the pipeline and the synchroniser take it over (its time is rewritten into IMU
  // time). With the IMU front end and `outputOnFrames` its visualization payload moves to the
  // front end.
  virtual void addFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet) = 0;

  // Requests an output at `time` seconds tagged `tag`: from the IMU front end when there is one,
  // otherwise from the back end once a frame has been processed.
  virtual void addTrigger(double time, int tag) = 0;

  // The end of the input: processes what the IMU pairing and the synchroniser still hold, with
  // the IMU readings there are (SampleSync::flush), and delivers the IMU front end's ready
  // outputs. Returns once that is done; rethrows what the processing throws in inline mode. Not
  // from the processing thread.
  virtual void flush() = 0;

  // Runs `function` with the current back end on the processing thread and returns after it has
  // run, rethrowing what it throws. Not from the processing thread itself.
  virtual void runWithBackEnd(const std::function<void(const BackEnd&)>& function) = 0;

  // The exception that ended the processing thread (`vioThread`), handed out once; null while
  // there is none. Any thread.
  virtual std::exception_ptr takeError() = 0;
};

inline std::unique_ptr<VioPipeline> VioPipeline::create(const Parameters& parameters,
                                                        OutputCallback outputCallback,
                                                        SlamFactory slamFactory) {
  BackEndFactory factory;
  factory.create = [slamFactory = std::move(slamFactory)](const Parameters& p) {
    return createBackEnd(p, slamFactory);
  };
  factory.createFrom = &createBackEndFrom;
  return create(parameters, std::move(outputCallback), std::move(factory));
}

}  // namespace odometry
