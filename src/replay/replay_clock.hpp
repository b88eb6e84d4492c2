#pragma once

#include <memory>

namespace replay {

// The replay's clock: a monotonic time and a sleep. The engine uses the steady clock; tests pace
// against a clock of their own.
class ReplayClock {
 public:
  virtual ~ReplayClock() = default;
  // Seconds on a monotonic clock.
  virtual double now() = 0;
  // Blocks for `seconds` (> 0).
  virtual void sleep(double seconds) = 0;
};

// The process's steady clock; sleeping goes on after a signal with the time left.
std::shared_ptr<ReplayClock> steadyClock();

}  // namespace replay
