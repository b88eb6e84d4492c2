#pragma once

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {

// A read-ahead buffer: `produce` fills items on the queue's worker while one consumer takes the
// finished ones in production order. With capacity c > 0 up to c items are produced ahead on a
// worker thread named `name`; with capacity 0 each next() produces the following item on the
// caller's thread before it returns the current one. Items are recycled through a pool of the
// same name (fatal when the consumer keeps so many that it would pass 100 items).
//
// `produce` reports by its result whether it filled the item; on false `onFailure` runs on the
// same item (a video input empties its frame there), and the item is still handed out. Neither
// is to throw: on the worker the exception would go unseen and the item be handed out as it was.
template <typename T>
class BoundedInputQueue {
 public:
  // `factory` makes one empty item; `produce`, `onFailure` and `factory` must not be empty.
  BoundedInputQueue(size_t capacity,
                    const std::string& name,
                    std::function<bool(T&)> produce,
                    std::function<void(T&)> onFailure,
                    std::function<std::unique_ptr<T>()> factory)
      : produce_(std::move(produce)),
        onFailure_(std::move(onFailure)),
        items_(std::move(factory), name, std::max<size_t>(1, capacity)),
        ringSize_(std::max<size_t>(1, capacity)),
        queue_(capacity, name) {
    // Checked here: on the worker an empty callable would only leave the item unfilled, unseen.
    QUILLMERE_CHECK(produce_ && onFailure_);
  }

  BoundedInputQueue(const BoundedInputQueue&) = delete;
  BoundedInputQueue& operator=(const BoundedInputQueue&) = delete;

  // The next item, finished, in production order; starts production into another. Called by the
  // one consumer thread only.
  std::shared_ptr<T> next() {
    if (results_.empty()) {
      for (size_t i = 0; i < ringSize_; ++i) {
        results_.push_back(items_.next());
        startJob(results_.back());
      }
    }
    std::shared_ptr<T> result = results_.at(index_);
    results_.at(index_) = items_.next();
    // The job that filled `result` took the very slot this job needs, so enqueue returns only once
    // `result` is finished.
    startJob(results_.at(index_));
    index_ = (index_ + 1) % results_.size();
    return result;
  }

 private:
  void startJob(std::shared_ptr<T> item) {
    queue_.enqueue(
        [this, item = std::move(item)] {
          if (!produce_(*item)) {
            onFailure_(*item);
          }
        },
        false);
  }

  std::function<bool(T&)> produce_;
  std::function<void(T&)> onFailure_;
  // Owned by the consumer thread, like results_ and index_.
  Allocator<T> items_;
  const size_t ringSize_;
  // The items in production or finished, one per slot of the queue.
  std::vector<std::shared_ptr<T>> results_;
  size_t index_ = 0;
  // Declared last so that it is destroyed first: its worker is joined before the items and the
  // callables that a running job uses go.
  BoundedProcessingQueue queue_;
};

}  // namespace util
