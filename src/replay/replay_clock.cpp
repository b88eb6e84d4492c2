/*
 * Measures time and sleeps in seconds held as doubles, both on the standard monotonic clock, so a
 * difference of two now() values can go straight to sleep().
 */
#include "replay/replay_clock.hpp"

#include <chrono>
#include <thread>

namespace replay {

namespace {

class SteadyClock final : public ReplayClock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

std::shared_ptr<ReplayClock> steadyClock() {
  return std::make_shared<SteadyClock>();
}

}  // namespace replay
