#pragma once

#include <cmath>
#include <cstddef>
#include <deque>
#include <optional>

namespace odometry {

// The newest timed samples (GNSS fixes, external poses), oldest first, from which key frames take
// the sample nearest to their time. `T` has a `time` field in seconds. Not thread-safe.
template <typename T, std::size_t capacity>
class BoundedSampleQueue {
 public:
  // Appends, dropping the oldest sample beyond `capacity`.
  void push(const T& sample) {
    samples_.push_back(sample);
    if (samples_.size() > capacity) samples_.pop_front();
  }

  // Removes the samples up to the one nearest in time to `t` and returns that one; none when
  // empty. Distances are compared in single precision, and a tie moves on to the later sample.
  std::optional<T> popUntil(double t) {
    if (samples_.empty()) return std::nullopt;
    T current = samples_.front();
    samples_.pop_front();
    const auto distance = [t](const T& sample) { return float(std::abs(t - sample.time)); };
    while (!samples_.empty() && distance(samples_.front()) <= distance(current)) {
      current = samples_.front();
      samples_.pop_front();
    }
    return current;
  }

 private:
  std::deque<T> samples_;
};

}  // namespace odometry
