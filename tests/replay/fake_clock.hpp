#pragma once

#include "replay/replay_clock.hpp"

#include <mutex>
#include <vector>

namespace replay_test {

// A clock that only moves when the replay sleeps or a test advances it.
class FakeClock : public replay::ReplayClock {
 public:
  double now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void sleep(double seconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(seconds);
    now_ += seconds;
  }
  void advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  double now_ = 1000.0;
  std::vector<double> sleeps_;
};

}  // namespace replay_test
