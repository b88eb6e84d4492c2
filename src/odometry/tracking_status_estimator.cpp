#include "odometry/tracking_status_estimator.hpp"

#include "codegen/parameters.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace odometry {

namespace {

// Frame rate assumed for the window sizes when `targetFps` is not set, until a frame interval
// is measured.
constexpr double kDefaultFrameRate = 30.0;
// Measured frame rates outside this range come from broken time stamps and are not used.
constexpr double kMinMeasuredFrameRate = 1.0;
constexpr double kMaxMeasuredFrameRate = 1000.0;

// A fixed-size ring of success values. Entries are written from position 0 on, so the valid ones
// are always the first `count` positions.
class Window {
 public:
  explicit Window(std::size_t size) : values_(size, 0.0f) {}

  void push(float value) {
    values_[next_] = value;
    next_ = (next_ + 1) % values_.size();
    if (count_ < values_.size()) ++count_;
  }

  // Keeps the entries that fit; called while the window is still filling.
  void resize(std::size_t size) {
    values_.resize(size, 0.0f);
    if (count_ > size) count_ = size;
    next_ = count_ % size;
  }

  std::size_t size() const { return values_.size(); }
  std::size_t count() const { return count_; }

  // Single-precision sum over the valid entries; 0 while empty.
  float mean() const {
    if (count_ == 0) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = 0; i < count_; ++i) sum += values_[i];
    return sum / static_cast<float>(count_);
  }

 private:
  std::vector<float> values_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// Frames with a visual update in `seconds` at `fps` frames per second, at least 1.
std::size_t windowSize(const Parameters& parameters, const char* key, float seconds, double fps) {
  const double frames =
      std::floor(fps / parameters.odometry.visualUpdateForEveryNFrame * double(seconds));
  if (!(frames >= 0.0) || frames > double(std::numeric_limits<int>::max())) {
    throw std::length_error(util::format(
        "%s = %g with a frame rate of %g and visualUpdateForEveryNFrame = %d gives a window of "
        "%g frames; it must be between 0 and %d",
        key,
        double(seconds),
        fps,
        parameters.odometry.visualUpdateForEveryNFrame,
        frames,
        std::numeric_limits<int>::max()));
  }
  return frames < 1.0 ? 1 : static_cast<std::size_t>(frames);
}

class TrackingStatusEstimatorImpl final : public TrackingStatusEstimator {
 public:
  explicit TrackingStatusEstimatorImpl(const Parameters& parameters)
      : parameters_(parameters),
        rateFixed_(parameters.tracker.targetFps > 0),
        failWindow_(failWindowSize(rateFixed_ ? parameters.tracker.targetFps : kDefaultFrameRate)),
        recoverWindow_(
            recoverWindowSize(rateFixed_ ? parameters.tracker.targetFps : kDefaultFrameRate)) {}

  void setFrameInterval(double seconds) override {
    if (rateFixed_ || !(seconds > 0.0)) return;
    const double fps = 1.0 / seconds;
    if (!(fps >= kMinMeasuredFrameRate && fps <= kMaxMeasuredFrameRate)) return;
    rateFixed_ = true;
    // The recover window keeps its frame count: fewer successes in a row would promote a
    // monocular start-up before its scale has settled.
    failWindow_.resize(failWindowSize(fps));
  }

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

  void update(double time,
              bool visuallyStationary,
              int attemptedUpdates,
              int successfulUpdates) override {
    const OdometryParameters& p = parameters_.odometry;
    if (!started_) {
      started_ = true;
      initDeadline_ = time + double(p.trackingStatusInitMinSeconds);
    }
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
    failWindow_.push(value);
    recoverWindow_.push(value);

    const TrackingState entry = state_;
    const auto recovers = [&](float threshold) {
      return static_cast<float>(recoverWindow_.count()) >=
                 static_cast<float>(recoverWindow_.size()) *
                     p.trackingStatusMinInitWindowFraction &&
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
    if (2 * failWindow_.count() <= failWindow_.size()) return;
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
  std::size_t failWindowSize(double fps) const {
    return windowSize(parameters_,
                      "trackingStatusFailWindowSeconds",
                      parameters_.odometry.trackingStatusFailWindowSeconds,
                      fps);
  }

  std::size_t recoverWindowSize(double fps) const {
    return windowSize(parameters_,
                      "trackingStatusRecoverWindowSeconds",
                      parameters_.odometry.trackingStatusRecoverWindowSeconds,
                      fps);
  }

  const Parameters& parameters_;
  // The frame rate behind the window sizes is `targetFps` or a measured one.
  bool rateFixed_;
  Window failWindow_;
  Window recoverWindow_;
  TrackingState state_ = TrackingState::INIT;
  bool started_ = false;
  double initDeadline_ = 0.0;  // seconds; no promotion to TRACKING until after it
};

}  // namespace

std::unique_ptr<TrackingStatusEstimator> TrackingStatusEstimator::create(
    const Parameters& parameters) {
  return std::make_unique<TrackingStatusEstimatorImpl>(parameters);
}

}  // namespace odometry
