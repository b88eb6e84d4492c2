#pragma once

#include "util/thread_pool.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace util {

// A named work queue with `capacity` slots and one worker thread, named after the queue, that runs
// the jobs one at a time in submission order. Each slot remembers the future of the last job that
// took it, and a new job taking the slot first waits for that one: so at most `capacity` jobs are
// queued or running, and a producer blocks while all of them are unfinished. With capacity 0 there
// is no thread and every job runs inside enqueue, on the caller's thread.
//
// The first job of a queue with a worker is the naming job; it takes slot 0, so the i-th job
// posted after it (counting from 0) takes slot (i + 1) mod capacity.
//
// Destroying the queue lets the running job finish, drops the jobs not started yet and joins the
// worker. An owner that needs every job run first posts a job that does nothing, `[] {}`, with
// `wait` (a barrier); an empty std::function would throw std::bad_function_call instead.
class BoundedProcessingQueue {
 public:
  BoundedProcessingQueue(size_t capacity, const std::string& name);

  BoundedProcessingQueue(const BoundedProcessingQueue&) = delete;
  BoundedProcessingQueue& operator=(const BoundedProcessingQueue&) = delete;

  // Any thread may call it; producers are served one at a time. Blocks while the slot it needs
  // holds an unfinished job. Returns once `job` is queued or, with `wait`, once it has run; then
  // an exception the job threw is rethrown here. Without `wait` the worker goes on with the next
  // job, and the first such exception is kept for firstError. Without a worker `job` runs right
  // here and its exception (std::bad_function_call for an empty job) reaches the caller whatever
  // `wait` says. A job must never post to the queue it runs on: the single worker would wait for
  // itself.
  void enqueue(std::function<void()> job, bool wait);

  // The first exception of a job posted without `wait`, null while there is none; it stays.
  // Any thread.
  std::exception_ptr firstError() const;

 private:
  // Guards slots_ and next_, and is held across the wait for a busy slot, which is what serialises
  // producers. Lock order: this mutex, then the pool's.
  std::mutex mutex_;
  std::vector<std::optional<Future>> slots_;
  size_t next_ = 0;
  // Written once by the worker, read by any thread.
  mutable std::mutex errorMutex_;
  std::exception_ptr firstError_;
  // Declared last so that it is destroyed first: the worker is joined before the slots go.
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace util
