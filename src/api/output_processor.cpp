#include "api/output_processor.hpp"

#include "util/diagnostics.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace api {

namespace {

// A fixed ring of shared pointers, allocated once. Producers waiting for room and the delivery
// side waiting for an entry share one condition variable, so every change wakes all waiters.
template <typename Item>
class Ring {
 public:
  Ring(size_t capacity, bool discardWhenFull, const char* discardWarning)
      : slots_(capacity), discardWhenFull_(discardWhenFull), discardWarning_(discardWarning) {}

  // Refuses `item` once stopped. Discarding: overwrites the oldest entry when full. Otherwise
  // waits for room; a stop meanwhile ends the wait and refuses the item. Returns the entry that
  // did not get in (the refused item or the overwritten one), empty when none, so that the caller
  // lets it go outside the lock.
  Item push(Item item) {
    const size_t capacity = slots_.size();
    bool discarded = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) return item;
      if (discardWhenFull_) {
        if (count_ == capacity) {
          head_ = (head_ + 1) % capacity;
          discarded = true;
        } else {
          ++count_;
        }
      } else {
        wakeup_.wait(lock, [&] { return count_ < capacity || stop_; });
        if (stop_) return item;
        ++count_;
      }
      // When the ring was full this slot holds the oldest entry, which goes back to the caller.
      std::swap(slots_[tail_], item);
      tail_ = (tail_ + 1) % capacity;
    }
    wakeup_.notify_all();
    if (discarded) util::warn("%s", discardWarning_);
    return item;
  }

  // Takes the oldest entry, waiting for one. False once the ring is stopped and empty: what was
  // queued before the stop is still delivered.
  bool pop(Item& item) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wakeup_.wait(lock, [&] { return stop_ || count_ > 0; });
      if (count_ == 0) return false;
      item = std::move(slots_[head_]);
      --count_;
      head_ = (head_ + 1) % slots_.size();
    }
    wakeup_.notify_all();
    return true;
  }

  // Whether pop would return without waiting.
  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_ || count_ > 0;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wakeup_.notify_all();
  }

 private:
  // Guarded by mutex_.
  std::vector<Item> slots_;  // its size is the capacity
  size_t tail_ = 0;          // next slot to write
  size_t head_ = 0;          // next slot to read
  size_t count_ = 0;
  bool stop_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  const bool discardWhenFull_;
  const char* const discardWarning_;
};

class OutputProcessorImpl final : public OutputProcessor {
 public:
  OutputProcessorImpl(size_t outputQueueSize,
                      size_t mapperOutputQueueSize,
                      bool discardOutputsWhenFull,
                      bool separateOutputThreads)
      : outputs_(checkedSize("outputQueueSize", outputQueueSize),
                 discardOutputsWhenFull,
                 "Discarding output! You are not reading outputs fast enough.\n"),
        mapperOutputs_(checkedSize("mapperOutputQueueSize", mapperOutputQueueSize),
                       discardOutputsWhenFull,
                       "Discarding mapper output! You are not reading outputs fast enough.\n"),
        separateOutputThreads_(separateOutputThreads) {
    if (separateOutputThreads_) {
      firstThread_ = std::thread([this] {
        util::setThreadName("vioOutput");
        while (deliverOutput()) {
        }
      });
      secondThread_ = std::thread([this] {
        util::setThreadName("mapperOutput");
        while (deliverMapperOutput()) {
        }
      });
    } else {
      firstThread_ = std::thread([this] {
        util::setThreadName("allOutput");
        deliverAll();
      });
    }
  }

  ~OutputProcessorImpl() override {
    {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      outputs_.stop();
      mapperOutputs_.stop();
      sharedWakeup_.notify_all();
    }
    // The delivery threads deliver what is queued, then end.
    firstThread_.join();
    if (secondThread_.joinable()) secondThread_.join();
  }

  void addOutput(std::shared_ptr<const quillmere::VioOutput> output) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!hasOutputCallback_) return;
    outputs_.push(std::move(output));
    if (!separateOutputThreads_) signalShared();
  }

  void addMapperOutput(std::shared_ptr<MapperOutputItem> item) override {
    if (!hasMapperCallback()) {
      item->onDelivered();
      return;
    }
    const std::shared_ptr<MapperOutputItem> left = mapperOutputs_.push(std::move(item));
    if (!separateOutputThreads_) signalShared();
    if (left) left->onDelivered();
  }

  void setOutputCallback(OutputCallback callback) override {
    std::shared_ptr<const OutputCallback> shared =
        callback ? std::make_shared<const OutputCallback>(std::move(callback)) : nullptr;
    if (std::this_thread::get_id() == deliveringThread_.load()) {
      // From inside the output callback, which keeps its own share of itself while it runs. No
      // callback mutex: a producer may hold it while it waits for this thread to make room.
      std::lock_guard<std::mutex> swap(outputCallbackMutex_);
      hasOutputCallback_ = shared != nullptr;
      outputCallback_.swap(shared);
    } else {
      // Waits for a running output callback, so the old one is never called after this returns.
      std::lock_guard<std::mutex> lock(callbackMutex_);
      std::lock_guard<std::mutex> delivering(deliveryMutex_);
      std::lock_guard<std::mutex> swap(outputCallbackMutex_);
      hasOutputCallback_ = shared != nullptr;
      outputCallback_.swap(shared);
    }
    // `shared` now holds the old function, released outside the locks.
  }

  std::exception_ptr takeError() override {
    std::lock_guard<std::mutex> lock(errorMutex_);
    std::exception_ptr error;
    error.swap(firstError_);
    return error;
  }

  void setMapperCallback(MapperCallback callback) override {
    // Made outside the lock; the delivery thread copies the pointer, not the function, so it
    // never allocates and never sees a function being replaced.
    std::shared_ptr<const MapperCallback> shared =
        callback ? std::make_shared<const MapperCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(mapperCallbackMutex_);
    mapperCallback_.swap(shared);
  }

  bool hasMapperCallback() const override {
    std::lock_guard<std::mutex> lock(mapperCallbackMutex_);
    return mapperCallback_ != nullptr;
  }

 private:
  static size_t checkedSize(const char* key, size_t size) {
    if (size == 0) {
      throw std::runtime_error(util::format("%s must be at least 1, got 0", key));
    }
    return size;
  }

  // Under the shared mutex, so that a signal sent between the "allOutput" thread's look at the
  // rings and its wait is not lost.
  void signalShared() {
    std::lock_guard<std::mutex> lock(sharedMutex_);
    sharedWakeup_.notify_one();
  }

  // Delivers one output; false once the output ring has stopped. The callback runs under the
  // delivery mutex, not the callback mutex, so producers go on queueing (or discarding) while it
  // runs.
  bool deliverOutput() {
    std::shared_ptr<const quillmere::VioOutput> output;
    if (!outputs_.pop(output)) return false;
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    std::shared_ptr<const OutputCallback> callback;
    {
      std::lock_guard<std::mutex> swap(outputCallbackMutex_);
      callback = outputCallback_;
    }
    if (!callback) return true;
    deliveringThread_ = std::this_thread::get_id();
    run([&] { (*callback)(std::move(output)); });
    deliveringThread_ = std::thread::id();
    return true;
  }

  // Runs a caller's callback on a delivery thread: what it throws is kept for takeError (the first
  // only), and delivery goes on. A thread being ended (an interpreter that finalises ends the
  // threads that ask it for its lock) unwinds on: swallowing that aborts the process.
  template <typename Call>
  void run(Call call) {
    try {
      call();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex_);
      if (!firstError_) firstError_ = std::current_exception();
    }
  }

  // Delivers one mapper output; false once the mapper ring has stopped. Never takes the
  // callback mutex: a producer may hold it while it waits for the "allOutput" thread to make room.
  // The mapper callback runs without a lock, so it may run beside the output callback.
  bool deliverMapperOutput() {
    std::shared_ptr<MapperOutputItem> item;
    if (!mapperOutputs_.pop(item)) return false;
    std::shared_ptr<const MapperCallback> callback;
    {
      std::lock_guard<std::mutex> lock(mapperCallbackMutex_);
      callback = mapperCallback_;
    }
    if (callback) run([&] { (*callback)(item->mapperOutput); });
    item->onDelivered();
    return true;
  }

  // The "allOutput" loop: whenever either ring has an entry or has stopped, an output first, then
  // a mapper output; ends when both rings have stopped.
  void deliverAll() {
    bool outputsFinished = false;
    bool mapperOutputsFinished = false;
    while (!outputsFinished || !mapperOutputsFinished) {
      bool outputReady = false;
      bool mapperOutputReady = false;
      {
        std::unique_lock<std::mutex> lock(sharedMutex_);
        sharedWakeup_.wait(lock, [&] {
          outputReady = !outputsFinished && outputs_.ready();
          mapperOutputReady = !mapperOutputsFinished && mapperOutputs_.ready();
          return outputReady || mapperOutputReady;
        });
      }
      if (outputReady) outputsFinished = !deliverOutput();
      if (mapperOutputReady) mapperOutputsFinished = !deliverMapperOutput();
    }
  }

  Ring<std::shared_ptr<const quillmere::VioOutput>> outputs_;
  Ring<std::shared_ptr<MapperOutputItem>> mapperOutputs_;
  const bool separateOutputThreads_;

  // Whether a callback is set.
  std::atomic<bool> hasOutputCallback_{false};
  std::mutex callbackMutex_;
  // Held by the delivery thread while the output callback runs.
  std::mutex deliveryMutex_;
  // The output callback; swapped and copied under outputCallbackMutex_, which is held for
  // nothing else.
  std::shared_ptr<const OutputCallback> outputCallback_;
  std::mutex outputCallbackMutex_;
  // The thread running the output callback, none otherwise.
  std::atomic<std::thread::id> deliveringThread_{};
  std::mutex errorMutex_;
  std::exception_ptr firstError_;
  // Guarded by mapperCallbackMutex_, which is held only to read or swap the pointer.
  std::shared_ptr<const MapperCallback> mapperCallback_;
  mutable std::mutex mapperCallbackMutex_;

  // The "allOutput" thread waits on sharedWakeup_; producers signal it and shutdown stops the
  // rings under sharedMutex_.
  std::mutex sharedMutex_;
  std::condition_variable sharedWakeup_;

  std::thread firstThread_;   // "vioOutput" or "allOutput"
  std::thread secondThread_;  // "mapperOutput", with separate threads only
};

}  // namespace

std::unique_ptr<OutputProcessor> createOutputProcessor(size_t outputQueueSize,
                                                       size_t mapperOutputQueueSize,
                                                       bool discardOutputsWhenFull,
                                                       bool separateOutputThreads) {
  return std::make_unique<OutputProcessorImpl>(
      outputQueueSize, mapperOutputQueueSize, discardOutputsWhenFull, separateOutputThreads);
}

}  // namespace api
