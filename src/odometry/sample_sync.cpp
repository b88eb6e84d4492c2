#include "odometry/sample_sync.hpp"

#include "codegen/odometry_input_parameters.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "codegen/odometry_visual_parameters.hpp"
#include "tracker/frame_set.hpp"
#include "util/diagnostics.hpp"
#include "util/lidar_sample.hpp"
#include "util/pose_math.hpp"
#include "util/thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace odometry {

namespace {

// A GNSS fix belongs to the IMU steps up to this long after it.
constexpr double kGnssWindowSeconds = 0.1;
// Older lidar scans are useless for the motion compensation of the frame step they would join.
constexpr double kLidarMaxAgeSeconds = 3.0;
// Frame times the smart frame-rate limiter averages over.
constexpr size_t kFrameRateWindow = 15;
// The limiter drops a little more than the measured excess, so the queue drains.
constexpr double kFrameRateLimiterMargin = 1.1;
// Input faster than this multiple of real time, with frames dropped, is worth a warning.
constexpr double kFastInputRatio = 2.0;
constexpr uint64_t kFastInputCheckInterval = 5;  // frames between two checks of the input speed
constexpr std::chrono::milliseconds kPollInterval(1);

bool laterImu(const ImuSample& a, const ImuSample& b) {
  return a.time > b.time;
}

bool laterFrame(const std::shared_ptr<tracker::FrameSet>& a,
                const std::shared_ptr<tracker::FrameSet>& b) {
  return a->time > b->time;
}

template <typename T>
bool later(const T& a, const T& b) {
  return a.time > b.time;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts a drop from a queue bounded at `bound` and says whether to warn: at the first drop and
// then at every bound-th.
bool countDrop(int& drops, size_t bound) {
  const bool warn = static_cast<size_t>(drops) % bound == 0;
  ++drops;
  return warn;
}

class SampleSyncImpl final : public SampleSync {
 public:
  SampleSyncImpl(const OdometryInputParameters& parameters,
                 const OdometryRunParameters& run,
                 const OdometryVisualParameters& visual,
                 Callback callback)
      : parameters_(parameters),
        run_(run),
        visual_(visual),
        callback_(std::move(callback)),
        inline_(!run.vioThread),
        imuToCameraTimeShift_(run.imuToCameraShiftSeconds),
        inputFrameRate_(kFrameRateWindow),
        processedFrameRate_(kFrameRateWindow) {
    // Last, once every member above is in its initial state.
    if (!inline_) {
      worker_ = std::thread(&SampleSyncImpl::workerLoop, this);
    }
  }

  ~SampleSyncImpl() override {
    if (worker_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      worker_.join();
    }
  }

  void addFrame(const std::shared_ptr<tracker::FrameSet>& frameSet) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t bufferSize = parameters_.sampleSyncFrameBufferSize;
    // A buffer of size 0 can never hold a frame set, so there is nothing to wait for.
    if (parameters_.blockingReplay && !inline_ && bufferSize > 0) {
      while (!stopping_ && frameHeap_.size() >= bufferSize) {
        // The caller that would supply the IMU data the release step waits for is this one.
        if (releaseBlocked()) {
          util::warn("dropping frame instead of blocking to avoid deadlock\n");
          popEarliestFrame();
        }
        lock.unlock();
        std::this_thread::sleep_for(kPollInterval);
        lock.lock();
      }
    }

    const double time = frameSet->time;
    if (time == lastFrameTime_) {
      util::warn("Received frame with duplicate timestamp (%f s), discarding it\n", time);
      return;
    }
    lastFrameTime_ = time;

    if (frameHeap_.size() >= bufferSize) {
      util::warn(
          "Dropping frames! VIO is running too slow or data is being input too fast. (buffer size "
          "%zu)\n",
          frameHeap_.size());
      thinFrames();
      ++frameOverflows_;
    }

    if (framesReceived_ == 0) {
      firstFrameTime_ = frameSet->time;
      firstFrameWallTime_ = monotonicSeconds();
    } else if (frameOverflows_ > 0 && !rateWarningPrinted_ &&
               framesReceived_ % kFastInputCheckInterval == 0) {
      const double wallSeconds = monotonicSeconds() - firstFrameWallTime_;
      const double ratio = (frameSet->time - firstFrameTime_) / wallSeconds;
      if (wallSeconds > 0 && ratio > kFastInputRatio) {
        util::warn(
            "Data is being input too fast to VIO (ratio %.2f), causing frames to be dropped.\n",
            ratio);
        util::warn(
            "  If you are playing back data from the disk, please add delay between inputs, or set "
            "the parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls "
            "blocking.\n");
        rateWarningPrinted_ = true;
      }
    }

    frameSet->frameIndex = static_cast<int>(framesReceived_);
    ++framesReceived_;

    if (parameters_.sampleSyncSmartFrameRateLimiter) {
      limitFrameRate(*frameSet);
    }

    frameHeap_.push_back(frameSet);
    std::push_heap(frameHeap_.begin(), frameHeap_.end(), laterFrame);
  }

  void addImu(const ImuSample& sample) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      newestImuTime_ = imuHeap_.empty() ? sample.time : std::max(newestImuTime_, sample.time);
      imuHeap_.push_back(sample);
      std::push_heap(imuHeap_.begin(), imuHeap_.end(), laterImu);
      // Before the first frame set the backlog is trimmed from its oldest end here, as the data
      // comes: trimmed by the processing thread, what is left at the first frame set would depend
      // on how far that thread had got.
      const int maxLeading = parameters_.maxLeadingImuCount;
      if (framesReceived_ == 0 && maxLeading >= 0) {
        while (imuHeap_.size() > static_cast<size_t>(maxLeading)) {
          std::pop_heap(imuHeap_.begin(), imuHeap_.end(), laterImu);
          imuHeap_.pop_back();
        }
      }
    }
    if (inline_) {
      runInline();
    }
  }

  void addGnss(double time,
               const Eigen::Vector3d& position,
               const Eigen::Matrix3d& covariance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    gnssQueue_.push_back(GnssSample{time, position, covariance});
    const size_t bound = parameters_.sampleSyncAbsolutePoseBufferSize;
    if (bound != 0 && gnssQueue_.size() > bound) {
      gnssQueue_.pop_front();
      if (countDrop(gnssDrops_, bound)) {
        util::warn("dropping gnssSamples\n");
      }
    }
  }

  void addLidar(std::shared_ptr<util::LidarSample> scan) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lidarQueue_.push_back(std::move(scan));
    const size_t bound = parameters_.sampleSyncLidarBufferSize;
    if (bound != 0 && lidarQueue_.size() > bound) {
      lidarQueue_.pop_front();
      if (countDrop(lidarDrops_, bound)) {
        util::warn("dropping lidarSamples\n");
      }
    }
  }

  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    triggerHeap_.push_back(Trigger{time, tag});
    std::push_heap(triggerHeap_.begin(), triggerHeap_.end(), later<Trigger>);
    const size_t bound = parameters_.sampleSyncTriggerBufferSize;
    if (bound != 0 && triggerHeap_.size() > bound) {
      std::pop_heap(triggerHeap_.begin(), triggerHeap_.end(), later<Trigger>);
      triggerHeap_.pop_back();
      if (countDrop(triggerDrops_, bound)) {
        util::warn("dropping triggers\n");
      }
    }
  }

  void addPose(const PoseSample& pose) override {
    std::lock_guard<std::mutex> lock(mutex_);
    poseHeap_.push_back(pose);
    std::push_heap(poseHeap_.begin(), poseHeap_.end(), later<PoseSample>);
    const size_t bound = parameters_.sampleSyncAbsolutePoseBufferSize;
    if (bound != 0 && poseHeap_.size() > bound) {
      std::pop_heap(poseHeap_.begin(), poseHeap_.end(), later<PoseSample>);
      poseHeap_.pop_back();
      if (countDrop(poseDrops_, bound)) {
        util::warn("dropping poseSamples\n");
      }
    }
  }

  void setImuToCameraTimeShift(double shift) override {
    std::lock_guard<std::mutex> lock(mutex_);
    imuToCameraTimeShift_ = shift;
  }

  void flush() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flushing_ = true;
    }
    if (inline_) {
      runInline();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!imuHeap_.empty() && !failed_) {
      lock.unlock();
      std::this_thread::sleep_for(kPollInterval);
      lock.lock();
    }
    flushing_ = false;
    if (!frameHeap_.empty() && !failed_) {
      util::warn(
          "not processing the last frame sets (%zu), which came after the last IMU sample "
          "at %.6f s\n",
          frameHeap_.size(),
          lastReleasedImuTime_);
      frameHeap_.clear();
    }
  }

  std::exception_ptr takeError() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::exception_ptr error;
    error.swap(failure_);
    return error;
  }

  void runOnProcessingThread(std::function<void()> task, bool wait) override {
    // Written by the processing thread under mutex_ before it counts the task as run.
    std::exception_ptr error;
    if (wait) {
      task = [&error, inner = std::move(task)] {
        try {
          inner();
        } catch (...) {
          error = std::current_exception();
        }
      };
    }
    uint64_t ticket = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (pendingTask_ && !failed_) {
        lock.unlock();
        std::this_thread::sleep_for(kPollInterval);
        lock.lock();
      }
      pendingTask_ = std::move(task);
      ticket = ++tasksPosted_;
    }
    if (inline_) {
      runInline();
    }
    if (wait) {
      std::unique_lock<std::mutex> lock(mutex_);
      while (tasksRun_ < ticket && !failed_) {
        lock.unlock();
        std::this_thread::sleep_for(kPollInterval);
        lock.lock();
      }
      if (error) {
        std::rethrow_exception(error);
      }
    }
  }

 private:
  // Whether the release step cannot release an IMU sample now: fewer than two queued, the earliest
  // not old enough, or a frame set awaited that has not arrived or is newer than all IMU data;
  // while flushing, none queued. Under mutex_.
  bool releaseBlocked() const {
    const size_t n = imuHeap_.size();
    if (flushing_) {
      return n == 0;
    }
    if (n < 2 || imuHeap_.front().time > newestImuTime_ - parameters_.sampleSyncExtraDelaySeconds) {
      return true;
    }
    return framesAwaited(n) && (frameHeap_.empty() || newestImuTime_ < earliestFrameTime());
  }

  // The earliest queued frame set's time in IMU time. Under mutex_, with a frame set queued.
  double earliestFrameTime() const { return frameHeap_.front()->time - imuToCameraTimeShift_; }

  // With `n` IMU samples queued. Under mutex_.
  bool framesAwaited(size_t n) const {
    if (!visual_.visualUpdateEnabled) {
      return false;
    }
    const size_t imuBufferSize = parameters_.sampleSyncImuBufferSize;
    return imuBufferSize == 0 || n < imuBufferSize;
  }

  // The release step: fills `sample` and the scratch lists and returns true when an IMU step is
  // released; runs a pending task first. `wasReady` receives outputReady_ as it was at the start.
  // Under mutex_.
  bool sync(SyncedSample& sample, bool& wasReady) {
    posesOut_.clear();
    triggersOut_.clear();
    wasReady = outputReady_;

    if (pendingTask_) {
      std::function<void()> task = std::move(pendingTask_);
      pendingTask_ = nullptr;
      // Counted first: a throwing task has run as far as its waiter is concerned.
      ++tasksRun_;
      task();
    }

    if (releaseBlocked()) {
      return false;
    }
    const size_t n = imuHeap_.size();
    const size_t imuBufferSize = parameters_.sampleSyncImuBufferSize;
    if (imuBufferSize != 0 && n >= imuBufferSize) {
      if (imuBufferWarnings_ % imuBufferSize == 0) {
        util::warn("IMU buffer max size exceeded, not waiting for more frames\n");
      }
      ++imuBufferWarnings_;
    }

    std::pop_heap(imuHeap_.begin(), imuHeap_.end(), laterImu);
    static_cast<ImuSample&>(sample) = imuHeap_.back();
    imuHeap_.pop_back();
    const double stepLength =
        std::isnan(lastReleasedImuTime_) ? 0.0 : sample.time - lastReleasedImuTime_;
    lastReleasedImuTime_ = sample.time;

    bool gnssMatched = false;
    for (const GnssSample& fix : gnssQueue_) {
      if (fix.time <= sample.time && sample.time <= fix.time + kGnssWindowSeconds) {
        sample.gnss = fix;
        gnssMatched = true;
      }
    }
    if (gnssMatched) {
      gnssQueue_.clear();
    }

    // The frame set goes to the IMU step nearest in time, a tie to the later step. Its time
    // becomes IMU time with the shift in force now, on the processing thread, so that it does not
    // depend on how far processing had got when the frame set came. Only a flush releases the
    // last queued step: the step after it is taken to come one step length later.
    bool frameAttached = false;
    if (!frameHeap_.empty()) {
      const double frameTime = earliestFrameTime();
      const double nextImuTime =
          imuHeap_.empty() ? sample.time + stepLength : imuHeap_.front().time;
      if (std::abs(frameTime - nextImuTime) > std::abs(frameTime - sample.time)) {
        std::pop_heap(frameHeap_.begin(), frameHeap_.end(), laterFrame);
        std::shared_ptr<tracker::FrameSet> frameSet = std::move(frameHeap_.back());
        frameHeap_.pop_back();
        frameSet->time = frameTime;
        if (run_.printFrameSets) {
          std::fprintf(stderr,
                       "frame set %d: frame number %d at %.6f s\n",
                       frameSet->frameIndex,
                       frameSet->number,
                       frameTime);
        }
        sample.frameSet = std::move(frameSet);
        frameAttached = true;
      }
    }

    if (frameAttached) {
      attachLidar(sample);
    }

    while (!poseHeap_.empty() && poseHeap_.front().time <= sample.time) {
      std::pop_heap(poseHeap_.begin(), poseHeap_.end(), later<PoseSample>);
      posesOut_.push_back(poseHeap_.back());
      poseHeap_.pop_back();
    }

    if (outputReady_) {
      while (!triggerHeap_.empty() && triggerHeap_.front().time <= sample.time) {
        std::pop_heap(triggerHeap_.begin(), triggerHeap_.end(), later<Trigger>);
        triggersOut_.push_back(triggerHeap_.back());
        triggerHeap_.pop_back();
      }
    }

    if (parameters_.sampleSyncSmartFrameRateLimiter && frameAttached) {
      processedFrameRate_.add(sample.time);
    }
    return true;
  }

  // Moves the scans up to the sample's time into it, in arrival order; newer ones stay queued.
  // Under mutex_.
  void attachLidar(SyncedSample& sample) {
    auto kept = lidarQueue_.begin();
    for (auto it = lidarQueue_.begin(); it != lidarQueue_.end(); ++it) {
      const double scanTime = (*it)->time;
      if (scanTime > sample.time) {
        if (kept != it) {
          *kept = std::move(*it);
        }
        ++kept;
      } else if (sample.time <= scanTime + kLidarMaxAgeSeconds) {
        sample.lidar.push_back(std::move(*it));
      } else {
        util::warn("discarding lidar sample at %f\n", scanTime);
      }
    }
    lidarQueue_.erase(kept, lidarQueue_.end());
  }

  // Keeps the 1st, 3rd, 5th, ... queued frame set in time order. Under mutex_.
  void thinFrames() {
    std::sort(frameHeap_.begin(), frameHeap_.end(), [](const auto& a, const auto& b) {
      return a->time < b->time;
    });
    size_t kept = frameHeap_.empty() ? 0 : 1;
    for (size_t i = 2; i < frameHeap_.size(); i += 2) {
      frameHeap_[kept++] = std::move(frameHeap_[i]);
    }
    frameHeap_.erase(frameHeap_.begin() + kept, frameHeap_.end());
    std::make_heap(frameHeap_.begin(), frameHeap_.end(), laterFrame);
  }

  void popEarliestFrame() {
    std::pop_heap(frameHeap_.begin(), frameHeap_.end(), laterFrame);
    frameHeap_.pop_back();
  }

  // The smart frame-rate limiter: when frame sets queue up because processing is slower than the
  // input, drops queued ones in proportion to the excess. Under mutex_.
  void limitFrameRate(const tracker::FrameSet& frameSet) {
    inputFrameRate_.add(frameSet.time);
    if (frameHeap_.size() <= 2) {
      return;
    }
    const float inputRate = inputFrameRate_.rate();
    const float processedRate = processedFrameRate_.rate();
    if (inputRate <= 0 || processedRate <= 0) {
      return;
    }
    const float excess = 1.0f - processedRate / inputRate;
    const float x = static_cast<float>(excess * kFrameRateLimiterMargin);
    if (x <= 0) {
      return;
    }
    const int every = static_cast<int>(std::ceil(1.0f / x));
    if (frameSet.frameIndex % every == 0) {
      popEarliestFrame();
      util::warn(
          "Dropping frames! VIO is running too slow or data is being input too fast. (warning "
          "from frame rate limiter)\n");
    }
  }

  // One cycle of the release loop: returns whether a sample was released (and consumed).
  bool releaseOne() {
    SyncedSample sample;
    bool wasReady = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sync(sample, wasReady)) {
        return false;
      }
    }
    // Without mutex_, so that producers are never blocked by the consumer.
    if (callback_(sample, posesOut_, triggersOut_) && !wasReady) {
      std::lock_guard<std::mutex> lock(mutex_);
      outputReady_ = true;
    }
    return true;
  }

  // Inline mode: releases on the calling thread until nothing is due. processingMutex_ keeps a
  // second caller (say, one posting a task) from entering the consumer meanwhile.
  void runInline() {
    // Re-entered from the consumer on this very thread: the loop running below us releases what
    // was just queued.
    if (inlineOwner_.load() == std::this_thread::get_id()) {
      return;
    }
    std::lock_guard<std::mutex> processing(processingMutex_);
    inlineOwner_.store(std::this_thread::get_id());
    struct OwnerReset {
      std::atomic<std::thread::id>& owner;
      ~OwnerReset() { owner.store(std::thread::id()); }
    } ownerReset{inlineOwner_};
    while (releaseOne()) {
    }
  }

  void workerLoop() {
    util::setThreadName("vio");
    if (!run_.cpuAffinity.empty()) {
      try {
        util::setCpuAffinityFromString(run_.cpuAffinity);
      } catch (const std::exception& e) {
        util::warn(
            "cpuAffinity \"%s\" is not a comma-separated list of core numbers (%s), ignored\n",
            run_.cpuAffinity.c_str(),
            e.what());
      }
    }
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          return;
        }
      }
      bool released = false;
      try {
        released = releaseOne();
      } catch (...) {
        // The thread ends here: the error goes to the next input's caller (takeError), and
        // producers waiting for this thread stop waiting.
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
        failed_ = true;
        stopping_ = true;
        return;
      }
      if (!released) {
        std::this_thread::sleep_for(kPollInterval);
      }
    }
  }

  const OdometryInputParameters& parameters_;
  const OdometryRunParameters& run_;
  const OdometryVisualParameters& visual_;
  const Callback callback_;
  const bool inline_;
  std::thread worker_;  // the "vio" thread; not started in inline mode

  // Lock order: processingMutex_, then mutex_. mutex_ is never held while the consumer runs.
  std::mutex processingMutex_;  // held by the inline release loop
  std::atomic<std::thread::id> inlineOwner_{};

  // Guarded by mutex_.
  std::mutex mutex_;
  bool stopping_ = false;
  // Set while flush() releases what is queued.
  bool flushing_ = false;
  double lastReleasedImuTime_ = std::numeric_limits<double>::quiet_NaN();
  // Set when the "vio" thread ended with an exception, kept in failure_ until taken.
  bool failed_ = false;
  std::exception_ptr failure_;
  bool outputReady_ = false;
  std::function<void()> pendingTask_;
  uint64_t tasksPosted_ = 0;
  uint64_t tasksRun_ = 0;
  // The given shift until the consumer sets another: a calibrated offset applies also when the
  // odometry does not estimate one.
  double imuToCameraTimeShift_;
  uint64_t framesReceived_ = 0;
  double newestImuTime_ = -1.0;
  bool rateWarningPrinted_ = false;
  uint64_t frameOverflows_ = 0;
  double firstFrameTime_ = -1.0;
  double firstFrameWallTime_ = -1.0;
  // Starts at a value no real time stamp equals.
  double lastFrameTime_ = std::numeric_limits<double>::min();
  int lidarDrops_ = 0;
  int poseDrops_ = 0;
  int gnssDrops_ = 0;
  int triggerDrops_ = 0;
  size_t imuBufferWarnings_ = 0;
  std::deque<GnssSample> gnssQueue_;
  std::deque<std::shared_ptr<util::LidarSample>> lidarQueue_;
  // Min-heaps on time: the earliest entry is at the front.
  std::vector<ImuSample> imuHeap_;
  // Frame sets keep their own times until released.
  std::vector<std::shared_ptr<tracker::FrameSet>> frameHeap_;
  std::vector<Trigger> triggerHeap_;
  std::vector<PoseSample> poseHeap_;
  util::RateEstimator inputFrameRate_;
  util::RateEstimator processedFrameRate_;

  // Scratch lists of the release step, filled under mutex_ and read by the consumer; used only by
  // the processing thread.
  std::vector<PoseSample> posesOut_;
  std::vector<Trigger> triggersOut_;
};

}  // namespace

std::unique_ptr<SampleSync> buildSampleSync(const OdometryInputParameters& parameters,
                                            const OdometryRunParameters& run,
                                            const OdometryVisualParameters& visual,
                                            SampleSync::Callback callback) {
  return std::make_unique<SampleSyncImpl>(parameters, run, visual, std::move(callback));
}

}  // namespace odometry
