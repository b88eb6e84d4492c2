#include "odometry/odometry_pipeline.hpp"

#include "codegen/parameters.hpp"
#include "odometry/imu_anomaly_filter.hpp"
#include "odometry/imu_front_end.hpp"
#include "odometry/imu_leader_follower_sync.hpp"
#include "odometry/output.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/counted_warning.hpp"
#include "util/text.hpp"
#include "util/timing_stats.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace odometry {

namespace {

// Internal output statuses and the public ones trackingStatusToApi() maps them to.
constexpr int kStatusInitializing = 0;
constexpr int kStatusTracking = 2;
constexpr int kStatusLost = 3;
constexpr int kApiInit = 0;
constexpr int kApiTracking = 1;
constexpr int kApiLostTracking = 2;

class VioPipelineImpl final : public VioPipeline {
 public:
  VioPipelineImpl(const Parameters& parameters,
                  OutputCallback outputCallback,
                  BackEndFactory backEndFactory)
      : parameters_(parameters),
        odometry_(parameters.odometry),
        backEndFactory_(std::move(backEndFactory)),
        outputCallback_(std::move(outputCallback)),
        frameOutputSeen_(!odometry_.visualUpdateEnabled) {
    if (odometry_.imuAnomalyFilterGyroEnabled) {
      gyroFilter_ = buildImuAnomalyFilter(odometry_.imuAnomalyFilterGyroBufferSize,
                                          odometry_.imuAnomalyFilterGyroLevel);
    }
    if (odometry_.imuAnomalyFilterAccEnabled) {
      accFilter_ = buildImuAnomalyFilter(odometry_.imuAnomalyFilterAccBufferSize,
                                         odometry_.imuAnomalyFilterAccLevel);
    }
    imuPairing_ = buildImuLeaderFollowerSync(parameters_.odometry);
    sampleSync_ = buildSampleSync(parameters_.odometry,
                                  parameters_.odometry,
                                  parameters_.odometry,
                                  [this](SyncedSample& sample,
                                         const std::vector<SampleSync::PoseSample>& poses,
                                         const std::vector<SampleSync::Trigger>& triggers) {
                                    return onSyncedSample(sample, poses, triggers);
                                  });
    // No sample reaches onSyncedSample before the constructor returns: inputs only enter through
    // the finished pipeline.
    backEnd_ = backEndFactory_.create(parameters_);
    if (odometry_.imuFrontEnd) {
      frontEnd_ = buildImuFrontEnd(odometry_, odometry_.gravity, odometry_.imuToCameraShiftSeconds);
    }
  }

  void clearImuBiasCovariance() override {
    sampleSync_->runOnProcessingThread(
        [this] {
          if (backEnd_) {
            backEnd_->clearImuBiasCovariance();
          }
        },
        false);
  }

  void conditionOnLastPose() override {
    sampleSync_->runOnProcessingThread(
        [this] {
          if (backEnd_) {
            backEnd_->conditionOnLastPose();
          }
        },
        false);
  }

  void setDebugVisualizer(std::shared_ptr<DebugVisualizer> visualizer) override {
    // The task owns its share: it may run after this call has returned.
    sampleSync_->runOnProcessingThread(
        [this, visualizer = std::move(visualizer)] {
          if (visualizer) {
            std::atomic_store(&debugVisualizer_, visualizer);
          }
          if (backEnd_) {
            backEnd_->setDebugVisualizer(visualizer);
          }
        },
        false);
  }

  std::string statusText() const override { return backEnd_ ? backEnd_->statusText() : ""; }

  void resetBackEnd(bool keepPose) override {
    if (backEnd_) {
      replaceBackEnd(keepPose);
    }
  }

  void addGyro(const Eigen::Vector3d& gyro, double time) override {
    if (gyroFilter_) {
      gyroFilter_->add(gyro, time);
      double readingTime = 0;
      Eigen::Vector3d reading;
      bool released = false;
      while (gyroFilter_->poll(readingTime, reading)) {
        imuPairing_->addLeader(reading, readingTime);
        released = true;
      }
      if (!released) {
        return;
      }
    } else {
      imuPairing_->addLeader(gyro, time);
    }
    forwardPairedSamples();
  }

  void addAcc(const Eigen::Vector3d& acc, double time) override {
    if (accFilter_) {
      accFilter_->add(acc, time);
      double readingTime = 0;
      Eigen::Vector3d reading;
      bool released = false;
      while (accFilter_->poll(readingTime, reading)) {
        imuPairing_->addFollower(reading, readingTime);
        released = true;
      }
      if (!released) {
        return;
      }
    } else {
      imuPairing_->addFollower(acc, time);
    }
    forwardPairedSamples();
  }

  void addGnss(double time,
               const Eigen::Vector3d& position,
               const Eigen::Matrix3d& covariance) override {
    sampleSync_->addGnss(time, position, covariance);
  }

  void addLidar(std::shared_ptr<util::LidarSample> scan) override {
    sampleSync_->addLidar(std::move(scan));
  }

  void addExternalPose(const SampleSync::PoseSample& pose) override { sampleSync_->addPose(pose); }

  void pollImuFrontEnd() override {
    if (!frontEnd_) {
      return;
    }
    // Taking an output and handing it on are one step: the input threads all poll, and an output
    // taken by one must not be overtaken by a later one taken by another.
    std::lock_guard<std::mutex> lock(pollMutex_);
    Output output;
    while (frontEnd_->pollOutput(output)) {
      if (const std::shared_ptr<DebugVisualizer> visualizer = debugVisualizer()) {
        visualizer->addOutputPose(output.time, output.position, output.orientation);
        visualizer->addOutputRates(output.angularVelocity, output.acceleration);
      }
      outputCallback_(output);
    }
  }

  void addFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet) override {
    if (frontEnd_ && odometry_.outputOnFrames) {
      frontEnd_->addFrame(frameSet->number, std::move(frameSet->visualization), frameSet->time);
    }
    sampleSync_->addFrame(frameSet);
  }

  void addTrigger(double time, int tag) override {
    if (frontEnd_) {
      frontEnd_->addTrigger(time, tag);
    } else {
      sampleSync_->addTrigger(time, tag);
    }
  }

  void flush() override {
    ImuSample sample;
    while (imuPairing_->pollRemaining(sample)) {
      sampleSync_->addImu(sample);
      if (frontEnd_) {
        frontEnd_->addImu(sample);
      }
    }
    sampleSync_->flush();
    pollImuFrontEnd();
  }

  std::exception_ptr takeError() override { return sampleSync_->takeError(); }

  void runWithBackEnd(const std::function<void(const BackEnd&)>& function) override {
    sampleSync_->runOnProcessingThread(
        [this, &function] {
          if (backEnd_) {
            function(*backEnd_);
          }
        },
        true);
  }

 private:
  // The synchroniser's consumer, on the processing thread. Returns whether triggers may be
  // released, which they may once the back end has processed a frame.
  bool onSyncedSample(SyncedSample& sample,
                      const std::vector<SampleSync::PoseSample>& poses,
                      const std::vector<SampleSync::Trigger>& triggers) {
    Output output;
    bool processed = false;
    if (backEnd_) {
      if (sample.frameSet) {
        countFrame();
      }
      if (backEnd_->processSample(sample, output) != 0) {
        processed = true;
        frameOutputSeen_ = true;
      }
      if (odometry_.estimateImuCameraTimeShift) {
        const double shift =
            backEnd_->getImuToCameraTimeShift() + odometry_.imuToCameraShiftSeconds;
        sampleSync_->setImuToCameraTimeShift(shift);
        if (frontEnd_) {
          frontEnd_->setTimeShift(shift);
        }
      }
    }

    // Without a filter time the due poses and triggers have nothing to attach to.
    double time = 0;
    if (!backEnd_ || !backEnd_->getTime(time)) {
      return frameOutputSeen_;
    }
    for (const SampleSync::PoseSample& pose : poses) {
      backEnd_->addExternalPose(pose);
    }

    if (!processed) {
      for (const SampleSync::Trigger& trigger : triggers) {
        backEnd_->computeOutput(output, true, trigger.time);
        output.time = trigger.time;
        output.tag = trigger.tag;
        if (const std::shared_ptr<DebugVisualizer> visualizer = debugVisualizer()) {
          visualizer->addOutputPose(output.time, output.position, output.orientation);
        }
        outputCallback_(output);
      }
      return frameOutputSeen_;
    }

    output.time = time;
    if (!finiteState(output)) {
      // A diverged filter cannot track again from its own state: it starts over, and the output
      // is not released, as its numbers mean nothing.
      nonFiniteStates_.add(util::format(
          "The odometry's state became non-finite at %.6f s: the filter starts over", time));
      replaceBackEnd(false);
      lastStatus_ = kStatusInitializing;
      return frameOutputSeen_;
    }
    const int status = output.status;
    const int previousStatus = lastStatus_;
    output.status = applyResetRules(status, time);
    gateOutput(output, status, previousStatus);
    return frameOutputSeen_;
  }

  static bool finiteState(const Output& output) {
    return output.position.allFinite() && output.orientation.allFinite() &&
           output.velocity.allFinite() && output.positionCovariance.allFinite() &&
           output.velocityCovariance.allFinite();
  }

  // Replaces a back end that stays initialising too long or has lost tracking. Returns the status
  // to report: while a back end re-initialises after a loss, the earlier status.
  int applyResetRules(int status, double time) {
    if (status == kStatusInitializing && lastStatus_ != kStatusInitializing) {
      // Initialising again after having left initialisation.
      if (statusSince_ < 0) {
        statusSince_ = time;
      } else if (time > statusSince_ + initializationTimeout() || backEnd_->startFailed()) {
        replaceBackEnd(true);
      }
      return lastStatus_;
    }
    lastStatus_ = status;
    if (statusSince_ < 0) {
      statusSince_ = time;
    }
    if (status != kStatusInitializing) {
      if (odometry_.resetOnFailedTracking && status == kStatusLost) {
        replaceBackEnd(true);
      }
    } else if (odometry_.resetUntilInitSucceeds &&
               (time > statusSince_ + initializationTimeout() || backEnd_->startFailed())) {
      // Nothing of a filter that never tracked is known to be good: a replacement that went on
      // from its attitude and velocity would inherit a failed start's errors, and grow them over
      // the attempts.
      replaceBackEnd(false);
    }
    return lastStatus_;
  }

  // Seconds a back end may stay initialising. The tracking status promotes only once its early
  // failures have left the fail window and the recover window is full of successes, so a shorter
  // time-out would reset back ends that are about to track.
  double initializationTimeout() const {
    return std::max(odometry_.resetAfterTrackingFailsToInitialize,
                    double(odometry_.trackingStatusFailWindowSeconds) +
                        double(odometry_.trackingStatusRecoverWindowSeconds));
  }

  // Swaps in a back end that takes over the current one's input store, starting it from the
  // current pose when `keepPose` is set. Nothing happens while the filter has no time.
  void replaceBackEnd(bool keepPose) {
    double time = 0;
    if (!backEnd_->getTime(time)) {
      return;
    }
    statusSince_ = time;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    if (keepPose) {
      position = backEnd_->getPosition();
      orientation = backEnd_->getOrientation();
    }
    std::unique_ptr<BackEnd> next = backEndFactory_.createFrom(parameters_, backEnd_);
    backEnd_ = std::move(next);
    if (keepPose) {
      backEnd_->setInitialPose(position, orientation);
    }
  }

  // Decides whether a frame output leaves the engine. `status` is the back end's own, the output
  // carries the reported one; `previousStatus` is the one adopted before this output.
  void gateOutput(const Output& output, int status, int previousStatus) {
    const int reported = trackingStatusToApi(output.status);
    const int own = trackingStatusToApi(status);
    if (const std::shared_ptr<DebugVisualizer> visualizer = debugVisualizer()) {
      visualizer->setTrackingStatus(reported);
    }
    const bool deliver = odometry_.outputOnAllFrames || reported == kApiTracking ||
                         (own == kApiInit && odometry_.outputBeforeInit) ||
                         (own == kApiLostTracking && odometry_.outputAfterLost);
    if (deliver) {
      release(output);
    } else if (own == kApiLostTracking && previousStatus == kStatusTracking && !frontEnd_) {
      // The first lost output after tracking still leaves, so the user sees the loss.
      release(output);
    } else if (frontEnd_) {
      // The front end still anchors its prediction on the output without releasing it.
      frontEnd_->addVioOutput(output, false);
    }
  }

  void release(const Output& output) {
    if (frontEnd_) {
      frontEnd_->addVioOutput(output, true);
    } else if (odometry_.outputOnFrames) {
      outputCallback_(output);
    }
  }

  std::shared_ptr<DebugVisualizer> debugVisualizer() const {
    return std::atomic_load(&debugVisualizer_);
  }

  // Counts a frame in the process-wide timing statistics when timing is on.
  static void countFrame() {
    for (const std::shared_ptr<util::TimingStats>* owner :
         {&util::odometryTimingStats, &util::odometryQuantileTimingStats}) {
      if (const std::shared_ptr<util::TimingStats> stats = std::atomic_load(owner)) {
        stats->nextFrame();
      }
    }
  }

  // Hands every pair that is ready to the synchroniser (which in inline mode runs the back end
  // right away) and to the front end.
  void forwardPairedSamples() {
    ImuSample sample;
    while (imuPairing_->pollSynced(sample)) {
      sampleSync_->addImu(sample);
      if (frontEnd_) {
        frontEnd_->addImu(sample);
      }
    }
  }

  const Parameters& parameters_;
  const OdometryParameters& odometry_;
  const BackEndFactory backEndFactory_;
  // Touched only on the processing thread (see statusText and resetBackEnd).
  std::unique_ptr<BackEnd> backEnd_;
  std::unique_ptr<ImuFrontEnd> frontEnd_;
  // Held by pollImuFrontEnd while it takes outputs and hands them on.
  std::mutex pollMutex_;
  const OutputCallback outputCallback_;
  std::unique_ptr<ImuAnomalyFilter> gyroFilter_;  // used by the gyroscope's input thread only
  std::unique_ptr<ImuAnomalyFilter> accFilter_;   // used by the accelerometer's input thread only
  std::unique_ptr<ImuLeaderFollowerSync> imuPairing_;
  // Declared last so that it goes first: its worker uses the members above.
  std::unique_ptr<SampleSync> sampleSync_;

  // Processing thread only.
  int lastStatus_ = kStatusInitializing;  // the back-end status last adopted
  double statusSince_ = -1.0;  // back-end time the current attempt began; negative until then
  bool frameOutputSeen_;
  util::CountedWarning nonFiniteStates_;
  // Set by a task on the processing thread, also read by pollImuFrontEnd() on the caller's: only
  // through std::atomic_load and std::atomic_store. The pipeline keeps its own share, so the
  // visualizer lives as long as the pipeline reports to it.
  std::shared_ptr<DebugVisualizer> debugVisualizer_;
};

}  // namespace

std::unique_ptr<VioPipeline> VioPipeline::create(const Parameters& parameters,
                                                 OutputCallback outputCallback,
                                                 BackEndFactory backEndFactory) {
  return std::make_unique<VioPipelineImpl>(
      parameters, std::move(outputCallback), std::move(backEndFactory));
}

}  // namespace odometry
