#include "util/bounded_processing_queue.hpp"

#include "util/thread.hpp"

#include <utility>

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(size_t capacity, const std::string& name) {
  if (capacity == 0) {
    return;
  }
  slots_.resize(capacity);
  pool_ = ThreadPool::create(1);
  enqueue([name] { setThreadName(name); }, false);
}

void BoundedProcessingQueue::enqueue(std::function<void()> job, bool wait) {
  if (!pool_) {
    job();
    return;
  }
  std::optional<Future> posted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Future>& slot = slots_.at(next_);
    if (slot) {
      // Only the completion matters here: an earlier job's exception belongs to whoever posted
      // it, not to the producer that happens to reuse its slot.
      try {
        slot->wait();
      } catch (...) {
      }
    }
    if (wait) {
      slot = pool_->enqueue(std::move(job));
    } else {
      // Nobody waits for this one: its exception is kept for firstError.
      slot = pool_->enqueue([this, job = std::move(job)] {
        try {
          job();
        } catch (...) {
          std::lock_guard<std::mutex> errorLock(errorMutex_);
          if (!firstError_) firstError_ = std::current_exception();
        }
      });
    }
    next_ = (next_ + 1) % slots_.size();
    if (wait) {
      posted = slot;
    }
  }
  if (posted) {
    posted->wait();
  }
}

std::exception_ptr BoundedProcessingQueue::firstError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return firstError_;
}

}  // namespace util
