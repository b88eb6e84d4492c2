#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace util {

// The completion of one job, shared by every copy of its util::Future.
class FutureState {
 public:
  virtual ~FutureState() = default;

  // Blocks until the job has ended; see util::Future::wait.
  virtual void wait() = 0;
};

// A copyable handle to the completion of one job queued on a util::ThreadPool. Any thread may
// wait on it, as often as it likes.
class Future {
 public:
  // A handle to no job; waiting on it throws std::future_error (no_state).
  Future() = default;
  explicit Future(std::shared_ptr<FutureState> state) : state_(std::move(state)) {}

  // Returns once the job has run to its end, at once when it already has. A job that threw
  // rethrows its exception here, on every call. A job that never ran because its pool was
  // destroyed first throws std::future_error with code std::future_errc::broken_promise.
  void wait() const;

 private:
  std::shared_ptr<FutureState> state_;
};

// A fixed set of worker threads that run jobs in arrival order from one unbounded queue. The pool
// neither names nor pins its workers: an owner that wants that posts a first job doing it (see
// util/thread.hpp).
//
// Destroying the pool lets every running job finish, drops the queued ones without running them
// (their futures throw as described at Future::wait) and joins the workers. It must not be
// destroyed from one of its own jobs.
class ThreadPool {
 public:
  virtual ~ThreadPool() = default;

  // Queues `job` and returns at once; any thread may call it. An exception thrown by the job,
  // std::bad_function_call for an empty one included, is kept in the returned future and does not
  // stop the worker.
  virtual Future enqueue(std::function<void()> job) = 0;

  // Starts `threadCount` workers; with fewer than 1 jobs are queued but never run. A worker that
  // cannot be started throws std::system_error here, after the ones already started are joined.
  static std::unique_ptr<ThreadPool> create(int threadCount);
};

}  // namespace util
