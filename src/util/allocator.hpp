#pragma once

#include "util/diagnostics.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {

// A named pool of reusable objects, handed out as shared pointers. An object goes back to the
// pool by itself when its last outside holder drops it, and is handed out again with the contents
// that holder left: the next holder overwrites what it needs. The pool grows by 5 objects at a
// time up to 100; needing more is fatal, which catches holders that never let go.
//
// One owner thread calls next() and grow() (or calls them under a lock the owner holds). Any
// thread may drop a handed-out pointer at any time.
template <typename T>
class Allocator {
 public:
  // Makes `initialCount` objects with `factory` at once, without the capacity check. `factory`
  // must not be empty.
  Allocator(std::function<std::unique_ptr<T>()> factory,
            const std::string& name,
            size_t initialCount = 0)
      : factory_(std::move(factory)), name_(name) {
    QUILLMERE_CHECK(factory_);
    pool_.reserve(initialCount);
    while (pool_.size() < initialCount) {
      pool_.push_back(factory_());
    }
  }

  // A pool of value-initialised objects, empty until the first next().
  explicit Allocator(const std::string& name)
      : Allocator([] { return std::make_unique<T>(); }, name) {}

  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // An object nobody outside the pool holds. The search starts after the object handed out last,
  // so objects are reused in turn. When none is free the pool grows (fatal past 100 objects).
  // Allocates nothing while some object is free.
  std::shared_ptr<T> next() {
    if (pool_.empty()) {
      grow();
    }
    while (true) {
      if (std::shared_ptr<T> free = findFree()) {
        return free;
      }
      grow();
    }
  }

  // As next(), but null instead of the fatal error when every object of a full pool is held:
  // for owners whose holders are the caller's code, which may keep objects as long as it likes.
  std::shared_ptr<T> tryNext() {
    while (true) {
      if (std::shared_ptr<T> free = findFree()) {
        return free;
      }
      if (kMaxCapacity != 0 && pool_.size() + kGrowStep > kMaxCapacity) {
        return nullptr;
      }
      grow();
    }
  }

  // Adds 5 objects; fatal when the pool then holds more than 100. The check follows the growth,
  // as the limit is there to catch leaks, not to save the last few objects.
  void grow() {
    const size_t target = pool_.size() + kGrowStep;
    pool_.reserve(target);
    while (pool_.size() < target) {
      pool_.push_back(factory_());
    }
    if (kMaxCapacity != 0 && pool_.size() > kMaxCapacity) {
      fatal("Allocator `%s` reached max capacity: %zu.", name_.c_str(), kMaxCapacity);
    }
  }

 private:
  static constexpr size_t kGrowStep = 5;
  static constexpr size_t kMaxCapacity = 100;

  // The next object nobody outside the pool holds, searching once round from the object handed
  // out last; null when every object is held.
  std::shared_ptr<T> findFree() {
    const size_t size = pool_.size();
    for (size_t tried = 0; tried < size; ++tried) {
      // A compare instead of a modulo: the division would cost more than the rest of the step.
      lastIndex_ = lastIndex_ + 1 == size ? 0 : lastIndex_ + 1;
      const std::shared_ptr<T>& candidate = pool_[lastIndex_];
      if (candidate && candidate.use_count() == 1) {
        // use_count() is a relaxed read; the fence pairs with the release of the last outside
        // holder's drop, so its writes to the object happen before the next holder's.
        acquireFence();
        return candidate;
      }
    }
    return nullptr;
  }

  static void acquireFence() {
    // ThreadSanitizer ignores fences, and GCC warns so; it sees the same ordering in libstdc++'s
    // acquire-release increment of the copy handed out.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
    std::atomic_thread_fence(std::memory_order_acquire);
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif
  }

  std::function<std::unique_ptr<T>()> factory_;
  // Every object made, in creation order; the pool's own pointer is one of each object's owners.
  std::vector<std::shared_ptr<T>> pool_;
  size_t lastIndex_ = 0;
  std::string name_;
};

}  // namespace util
