#include "util/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace util {

void Future::wait() const {
  if (!state_) {
    throw std::future_error(std::future_errc::no_state);
  }
  state_->wait();
}

namespace {

// The waiting side of a job's promise. The promise itself stays with the queued job, so a job
// dropped unrun breaks it and wakes every waiter instead of leaving them blocked for good.
class PromiseFutureState final : public FutureState {
 public:
  explicit PromiseFutureState(std::shared_future<void> future) : future_(std::move(future)) {}

  void wait() override { future_.get(); }

 private:
  std::shared_future<void> future_;
};

struct Job {
  std::promise<void> promise;
  std::function<void()> callable;
};

class ThreadPoolImpl final : public ThreadPool {
 public:
  explicit ThreadPoolImpl(int threadCount) {
    try {
      for (int i = 0; i < threadCount; ++i) {
        threads_.emplace_back([this] { work(); });
      }
    } catch (...) {
      stopAndJoin();
      throw;
    }
  }

  ~ThreadPoolImpl() override { stopAndJoin(); }

  Future enqueue(std::function<void()> job) override {
    Job entry{std::promise<void>(), std::move(job)};
    Future future(std::make_shared<PromiseFutureState>(entry.promise.get_future().share()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(entry));
    }
    jobAvailable_.notify_one();
    return future;
  }

 private:
  // Runs on each worker thread until the pool stops.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      jobAvailable_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) {
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run(job);
      lock.lock();
    }
  }

  static void run(Job& job) {
    std::exception_ptr error;
    try {
      job.callable();
    } catch (...) {
      error = std::current_exception();
    }
    // Release what the job captured before its waiters wake: a waiter may count on it being gone
    // (a pooled object is free again only when the job's share is dropped).
    job.callable = nullptr;
    if (error) {
      job.promise.set_exception(error);
    } else {
      job.promise.set_value();
    }
  }

  void stopAndJoin() {
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      dropped.swap(jobs_);
    }
    jobAvailable_.notify_all();
    // Break the dropped jobs' promises before joining: a running job may itself be waiting on one.
    dropped.clear();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // Guards jobs_ and stop_; jobs run without it.
  std::mutex mutex_;
  std::condition_variable jobAvailable_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<ThreadPool> ThreadPool::create(int threadCount) {
  return std::make_unique<ThreadPoolImpl>(threadCount);
}

}  // namespace util
