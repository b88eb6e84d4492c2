#pragma once

#include <condition_variable>
#include <mutex>

namespace testsupport {

// A one-shot signal between threads: wait() returns once set() has been called, at any time
// before or after.
class OneShotEvent {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    wakeup_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool set_ = false;
};

}  // namespace testsupport
