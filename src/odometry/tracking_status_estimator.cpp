#include "odometry/tracking_status_estimator.hpp"

#include "codegen/odometry_status_parameters.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace odometry {

namespace {

// Intervals between updates behind the typical one. Their median ignores a single gap or a
// doubled frame, and follows a new cadence within a few frames.
constexpr std::size_t kIntervals = 5;

// The frames that fit in `seconds` at `interval` seconds per frame, rounded, at least 1; without
// an interval yet, no bound.
std::size_t framesIn(double seconds, double interval) {
  if (!(interval > 0.0)) return std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(seconds / interval)));
}

// Success values of the frames of the last so many seconds, oldest first, in a ring that grows
// only while the windows fill up.
class Window {
 public:
  // Adds a frame and keeps the newest `frames`, without those more than half an interval older
  // than `seconds`, so that a gap empties what it covers. The newest frame always stays.
  void push(double time, float value, std::size_t frames, double seconds, double interval) {
    if (count_ == entries_.size()) grow();
    entries_[(first_ + count_) % entries_.size()] = {time, value};
    ++count_;
    while (count_ > 1 &&
           (count_ > frames || time - entries_[first_].time > seconds + 0.5 * interval)) {
      first_ = (first_ + 1) % entries_.size();
      --count_;
    }
  }

  void clear() { count_ = 0; }

  std::size_t count() const { return count_; }

  // Single-precision sum over the frames, oldest first; 0 while empty.
  float mean() const {
    if (count_ == 0) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = 0; i < count_; ++i) sum += entries_[(first_ + i) % entries_.size()].value;
    return sum / static_cast<float>(count_);
  }

 private:
  struct Entry {
    double time;
    float value;
  };

  void grow() {
    std::vector<Entry> larger(std::max<std::size_t>(16, 2 * entries_.size()));
    for (std::size_t i = 0; i < count_; ++i) larger[i] = entries_[(first_ + i) % entries_.size()];
    entries_ = std::move(larger);
    first_ = 0;
  }

  std::vector<Entry> entries_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

class TrackingStatusEstimatorImpl final : public TrackingStatusEstimator {
 public:
  explicit TrackingStatusEstimatorImpl(const OdometryStatusParameters& parameters)
      : parameters_(parameters) {}

  int outputStatus() const override {
    switch (state_) {
      case TrackingState::INIT:
        return 0;
      case TrackingState::TRACKING:
      case TrackingState::DEGRADED:
        return 2;
      case TrackingState::LOST:
        return 3;
    }
    util::fatal("invalid state %d", static_cast<int>(state_));
  }

  bool isTracking() const override { return state_ == TrackingState::TRACKING; }
  bool lastFrameSucceeded() const override { return counted_ && failureRun_ == 0; }

  bool startFailed() const override {
    return state_ == TrackingState::INIT && contradictedFrames_ > 0 &&
           contradictedFrames_ >=
               framesIn(parameters_.trackingStatusRecoverWindowSeconds, typicalInterval());
  }

  void update(double time,
              bool visuallyStationary,
              int attemptedUpdates,
              int successfulUpdates,
              int behindCameraUpdates) override {
    const OdometryStatusParameters& p = parameters_;
    if (started_) {
      intervals_[intervalCount_++ % kIntervals] = time - lastTime_;
    } else {
      started_ = true;
      initDeadline_ = time + double(p.trackingStatusInitMinSeconds);
    }
    lastTime_ = time;
    if (diverged_) return;
    // A starting odometry's first frames have no track long enough to try yet: they tell nothing
    // either way, and counted as failures they would hold the start back for a whole fail window.
    // Once tracking, a frame with nothing to try is a failure (a covered camera must be lost).
    if (state_ == TrackingState::INIT && attemptedUpdates == 0 && !visuallyStationary) return;
    const float attempted = static_cast<float>(attemptedUpdates);
    const float successful = static_cast<float>(successfulUpdates);
    const bool success =
        visuallyStationary || (successful >= static_cast<float>(p.maxSuccessfulVisualUpdates) *
                                                 p.trackingStatusMinUpdateSuccessFraction &&
                               attempted * p.trackingStatusMaxFailureRate > attempted - successful);
    const float value = success ? 1.0f : 0.0f;
    // The windows' frames at the present cadence.
    const double interval = typicalInterval();
    const double failSeconds = p.trackingStatusFailWindowSeconds;
    const double recoverSeconds = p.trackingStatusRecoverWindowSeconds;
    const std::size_t failFrames = framesIn(failSeconds, interval);
    const std::size_t recoverFrames = framesIn(recoverSeconds, interval);
    failWindow_.push(time, value, failFrames, failSeconds, interval);
    recoverWindow_.push(time, value, recoverFrames, recoverSeconds, interval);
    counted_ = true;
    failureRun_ = success ? 0 : failureRun_ + 1;
    const bool contradicted = attemptedUpdates > 0 && 2 * behindCameraUpdates > attemptedUpdates;
    contradictedFrames_ = contradicted ? contradictedFrames_ + 1 : 0;

    const TrackingState entry = state_;
    const auto recovers = [&](float threshold) {
      return static_cast<float>(recoverWindow_.count()) >=
                 static_cast<float>(recoverFrames) * p.trackingStatusMinInitWindowFraction &&
             recoverWindow_.mean() >= threshold && time > initDeadline_;
    };
    switch (entry) {
      case TrackingState::INIT:
        if (!recovers(p.trackingStatusInitThreshold)) return;
        state_ = TrackingState::TRACKING;
        break;
      case TrackingState::TRACKING:
        break;
      case TrackingState::DEGRADED:
        if (recovers(p.trackingStatusRecoverThreshold)) state_ = TrackingState::TRACKING;
        break;
      case TrackingState::LOST:
        if (!recovers(p.trackingStatusRecoverThreshold)) return;
        state_ = TrackingState::TRACKING;
        break;
    }

    // The long window speaks only once it is more than half full.
    if (2 * failWindow_.count() > failFrames) {
      const float mean = failWindow_.mean();
      if (mean < p.trackingStatusFailedThreshold) {
        state_ = TrackingState::LOST;
      } else if (mean >= p.trackingStatusDegradedThreshold) {
        state_ = TrackingState::TRACKING;
      } else if (entry == TrackingState::TRACKING || entry == TrackingState::DEGRADED) {
        state_ = TrackingState::DEGRADED;
      } else {
        // A promotion out of INIT or LOST needs a fail window that agrees.
        state_ = entry;
      }
    }
    // Without one successful frame over the newest half of the fail window, the least it needs to
    // speak at all, the filter runs on the IMU alone: it is lost, whatever older frames say.
    if (failureRun_ > 0 && 2 * failureRun_ >= failFrames &&
        (state_ == TrackingState::TRACKING || state_ == TrackingState::DEGRADED)) {
      state_ = TrackingState::LOST;
    }
  }

  void markDiverged() override {
    diverged_ = true;
    state_ = TrackingState::LOST;
    failWindow_.clear();
    recoverWindow_.clear();
  }

  std::string statusText() const override {
    switch (state_) {
      case TrackingState::INIT:
        return "INIT";
      case TrackingState::TRACKING:
        return "";
      case TrackingState::DEGRADED:
        return "DEGRADED";
      case TrackingState::LOST:
        return "LOST";
    }
    util::fatal("invalid state %d", static_cast<int>(state_));
  }

 private:
  // Seconds between two updates, the median of the last few intervals; 0 before the second.
  double typicalInterval() const {
    const std::size_t n = std::min(intervalCount_, kIntervals);
    if (n == 0) return 0.0;
    std::array<double, kIntervals> sorted = intervals_;
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
    return sorted[n / 2];
  }

  const OdometryStatusParameters& parameters_;
  Window failWindow_;
  Window recoverWindow_;
  TrackingState state_ = TrackingState::INIT;
  bool diverged_ = false;
  bool started_ = false;
  double initDeadline_ = 0.0;  // seconds; no promotion to TRACKING until after it
  double lastTime_ = 0.0;      // of the previous update, seconds
  std::array<double, kIntervals> intervals_{};
  bool counted_ = false;        // a frame was counted
  std::size_t failureRun_ = 0;  // counted frames since the last success
  // Counted frames in a row with most attempted updates behind the cameras.
  std::size_t contradictedFrames_ = 0;
  std::size_t intervalCount_ = 0;
};

}  // namespace

std::unique_ptr<TrackingStatusEstimator> TrackingStatusEstimator::create(
    const OdometryStatusParameters& parameters) {
  return std::make_unique<TrackingStatusEstimatorImpl>(parameters);
}

}  // namespace odometry
