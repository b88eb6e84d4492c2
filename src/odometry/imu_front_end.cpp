#include "odometry/imu_front_end.hpp"

#include "codegen/odometry_jump_filter_parameters.hpp"
#include "odometry/imu_front_end_integrator.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace odometry {

namespace {

// Far before any real time stamp.
constexpr double kLongAgo = -1e100;

// Bounds of the queues that only an anchor empties, so that a back end which stops producing
// outputs cannot grow memory without limit: several seconds of IMU data at high rates, and as many
// triggers (frames included) as the synchroniser keeps by default.
constexpr size_t kMaxImuSamples = 10000;
constexpr size_t kMaxTriggers = 2000;
constexpr size_t kMaxFrames = 100;

using Trigger = SampleSync::Trigger;

bool laterTrigger(const Trigger& a, const Trigger& b) {
  return a.time > b.time;
}

struct PendingFrame {
  double time = 0;  // IMU clock
  std::unique_ptr<api::FrameVisualizationData> payload;
};

struct PendingAnchor {
  Output output;
  bool release = false;
};

class ImuFrontEndImpl final : public ImuFrontEnd {
 public:
  ImuFrontEndImpl(const OdometryJumpFilterParameters& parameters,
                  double gravity,
                  double imuToCameraShiftSeconds)
      : parameters_(parameters), integrator_(gravity), timeShift_(imuToCameraShiftSeconds) {
    anchor_.init();
  }

  void addImu(const ImuSample& sample) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    newestImuTime_ = std::max(newestImuTime_, sample.time);
    imuBuffer_.push_back(sample);
    if (imuBuffer_.size() > kMaxImuSamples) {
      imuBuffer_.pop_front();
      if (nextSample_ > 0) {
        --nextSample_;
      }
      warnOnce(imuDropWarned_, "IMU samples");
    }
    runPendingWork();
  }

  void addVioOutput(const Output& output, bool release) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    pendingAnchors_.push_back(PendingAnchor{output, release});
    runPendingWork();
  }

  void setTimeShift(double shift) override { timeShift_.store(shift); }

  void addFrame(int frameNumber,
                std::unique_ptr<api::FrameVisualizationData> payload,
                double time) override {
    const double imuTime = time - timeShift_.load();
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (payload) {
      frameQueue_.push_back(PendingFrame{imuTime, std::move(payload)});
      if (frameQueue_.size() > kMaxFrames) {
        frameQueue_.pop_front();
        warnOnce(frameDropWarned_, "frames");
      }
    }
    queueTrigger(imuTime, frameNumber);
    runPendingWork();
  }

  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    queueTrigger(time, tag);
    runPendingWork();
  }

  bool pollOutput(Output& out) override {
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (outputQueue_.empty()) {
      return false;
    }
    out = std::move(outputQueue_.front());
    outputQueue_.pop_front();
    return true;
  }

 private:
  // Under inputMutex_, like every private operation below.
  void queueTrigger(double time, int tag) {
    newestRequestedTime_ = std::max(newestRequestedTime_, time);
    triggerHeap_.push_back(Trigger{time, tag});
    std::push_heap(triggerHeap_.begin(), triggerHeap_.end(), laterTrigger);
    if (triggerHeap_.size() > kMaxTriggers) {
      popEarliestTrigger();
      warnOnce(triggerDropWarned_, "triggers");
    }
  }

  void warnOnce(bool& warned, const char* what) {
    if (!warned) {
      util::warn("IMU front end has no recent anchor, dropping the oldest queued %s\n", what);
      warned = true;
    }
  }

  void popEarliestTrigger() {
    std::pop_heap(triggerHeap_.begin(), triggerHeap_.end(), laterTrigger);
    triggerHeap_.pop_back();
  }

  void propagateNext() {
    integrator_.propagate(imuBuffer_[nextSample_]);
    ++nextSample_;
  }

  // The work every input operation ends with: apply the anchors that IMU data has passed, then
  // serve one trigger or integrate up to the newest requested time.
  void runPendingWork() {
    const double delay = parameters_.imuFrontEndDelaySeconds;
    while (!pendingAnchors_.empty() &&
           newestImuTime_ - delay > pendingAnchors_.front().output.time) {
      applyVioOutput(pendingAnchors_.front().output, pendingAnchors_.front().release);
      pendingAnchors_.pop_front();
    }
    if (anchored_ && !triggerHeap_.empty()) {
      // One per input operation; a backlog drains with the following samples.
      serveTrigger(triggerHeap_.front().time, triggerHeap_.front().tag);
    } else if (anchored_) {
      while (nextSample_ < imuBuffer_.size() &&
             imuBuffer_[nextSample_].time < newestRequestedTime_) {
        propagateNext();
      }
    }
  }

  // Turns the earliest trigger (time t, tag) into an output from the state of the last IMU sample
  // before t. False, trigger kept, while that cannot be done yet.
  bool serveTrigger(double t, int tag) {
    if (!anchored_ || nextSample_ == imuBuffer_.size()) {
      return false;
    }
    while (nextSample_ < imuBuffer_.size() && imuBuffer_[nextSample_].time < t) {
      propagateNext();
    }
    const KinematicState state = integrator_.blendedState();
    // An anchor without orientation, a trigger older than the state, or one beyond the IMU data.
    if (state.orientation.squaredNorm() == 0 || state.time > t || t > newestImuTime_) {
      return false;
    }

    Output out = anchor_;
    lastOutputTime_ = t;
    out.setPosition(state.position);
    out.setOrientation(state.orientation);
    out.setVelocity(state.velocity);
    out.angularVelocity = state.angularVelocity.cast<float>();
    out.acceleration = state.acceleration.cast<float>();
    out.time = t;
    out.tag = tag;
    out.gnss.reset();
    out.visualization.reset();
    // anchor_.points already carries no pixels: no frame is measured at t.

    while (!frameQueue_.empty() && frameQueue_.front().time <= t) {
      if (frameQueue_.front().time == t) {
        out.visualization = std::move(frameQueue_.front().payload);
      }
      frameQueue_.pop_front();
    }
    popEarliestTrigger();

    // One more output passes after the release flag turns false.
    if (anchorRelease_ || previousRelease_) {
      std::lock_guard<std::mutex> lock(outputMutex_);
      outputQueue_.push_back(std::move(out));
    }
    previousRelease_ = anchorRelease_;
    return true;
  }

  // Makes `output` (time w) the new anchor: the triggers before w are served from the old one,
  // then the integrator restarts from w and replays the samples it had already passed.
  void applyVioOutput(const Output& output, bool release) {
    const double w = output.time;
    const double staleBefore = anchored_ ? anchor_.time : w;
    while (!triggerHeap_.empty() && triggerHeap_.front().time < staleBefore) {
      popEarliestTrigger();
    }
    while (!triggerHeap_.empty() && triggerHeap_.front().time < w) {
      const Trigger trigger = triggerHeap_.front();
      if (lastOutputTime_ > trigger.time) {
        util::warn("unexpected trigger time, discarding\n");
        popEarliestTrigger();
      } else if (!serveTrigger(trigger.time, trigger.tag)) {
        util::warn("discarding trigger %g\n", trigger.time);
        popEarliestTrigger();
      }
    }

    double blendSeconds = 0;
    if (parameters_.jumpFilterFrontEndEnabled && lastOutputTime_ >= 0) {
      blendSeconds = (w - anchor_.time) / parameters_.jumpFilterFrontEndAlpha;
    }

    size_t older = 0;
    while (older < imuBuffer_.size() && imuBuffer_[older].time < w) {
      if (anchored_ && older == nextSample_) {
        propagateNext();
      }
      ++older;
    }
    imuBuffer_.erase(imuBuffer_.begin(), imuBuffer_.begin() + older);

    if (!anchored_) {
      nextSample_ = 0;
      integrator_.setFromOutput(output);
    } else {
      nextSample_ -= older;
      const KinematicState previous = integrator_.blendedState();
      integrator_.setFromOutput(output);
      // Bring the new state to the sample the old prediction stood at.
      for (size_t i = 0; i < nextSample_; ++i) {
        integrator_.propagate(imuBuffer_[i]);
      }
      if (blendSeconds > 0) {
        integrator_.startCorrection(previous, blendSeconds, parameters_.jumpFilterMaxDeviation);
      }
    }

    anchored_ = true;
    anchor_ = output;
    anchorRelease_ = release;
    // The outputs predicted from this anchor share one copy of its points without pixels. The
    // back end's list itself stays as it is: other holders of the frame output read it.
    if (output.points) {
      auto points = std::make_shared<std::vector<VisualUpdatePoint>>(*output.points);
      for (VisualUpdatePoint& point : *points) {
        point.pixel = Eigen::Vector2f(-1, -1);
      }
      anchor_.points = std::move(points);
    }
  }

  const OdometryJumpFilterParameters parameters_;

  // Guarded by inputMutex_. Lock order: inputMutex_, then outputMutex_.
  std::mutex inputMutex_;
  std::deque<ImuSample> imuBuffer_;  // arrival order
  size_t nextSample_ = 0;            // samples at the buffer's front already integrated
  Integrator integrator_;
  std::vector<Trigger> triggerHeap_;  // min-heap on time; frames are triggers tagged by number
  std::deque<PendingFrame> frameQueue_;
  double newestImuTime_ = kLongAgo;
  double newestRequestedTime_ = kLongAgo;
  double lastOutputTime_ = kLongAgo;
  bool previousRelease_ = false;
  Output anchor_;
  bool anchorRelease_ = false;
  std::deque<PendingAnchor> pendingAnchors_;
  bool anchored_ = false;
  bool imuDropWarned_ = false;
  bool triggerDropWarned_ = false;
  bool frameDropWarned_ = false;

  // Written without a lock by setTimeShift(), read by addFrame() before it locks. Starts at the
  // given shift, which applies also when none is estimated.
  std::atomic<double> timeShift_;

  // Guarded by outputMutex_.
  std::mutex outputMutex_;
  std::deque<Output> outputQueue_;
};

}  // namespace

std::unique_ptr<ImuFrontEnd> buildImuFrontEnd(const OdometryJumpFilterParameters& parameters,
                                              double gravity,
                                              double imuToCameraShiftSeconds) {
  const OdometryJumpFilterParameters& odometry = parameters;
  // A blend over (anchor interval / alpha) seconds: alpha 0 or less would give an infinite or a
  // negative duration.
  if (odometry.jumpFilterFrontEndEnabled && !(odometry.jumpFilterFrontEndAlpha > 0)) {
    throw std::runtime_error(util::format(
        "jumpFilterFrontEndAlpha must be positive when jumpFilterFrontEndEnabled is set, got %g",
        static_cast<double>(odometry.jumpFilterFrontEndAlpha)));
  }
  return std::make_unique<ImuFrontEndImpl>(parameters, gravity, imuToCameraShiftSeconds);
}

}  // namespace odometry
