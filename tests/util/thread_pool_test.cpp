/*
 * Checks that a pool runs jobs in arrival order on its own threads, several at once, and reports
 * each outcome through a copyable future. Waiting on a future blocks until its job has ended,
 * rethrows what the job threw, or throws broken_promise if the pool was destroyed first. Jobs
 * capture the tests' locals by reference, so a test has to wait for them or destroy the pool
 * before those locals go away.
 */
#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Expects `future.wait()` to throw std::future_error with `code`.
void expectFutureError(const util::Future& future, std::future_errc code) {
  try {
    future.wait();
    // Without this a wait() that returned normally would pass unnoticed.
    ADD_FAILURE() << "wait() returned";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(code));
  }
}

}  // namespace

TEST(ThreadPool, RunsJobsInArrivalOrderOffTheCallersThread) {
  auto pool = util::ThreadPool::create(1);
  std::vector<int> order;  // written by the worker only, read after the last wait
  std::thread::id worker;
  util::Future last;
  for (int i = 0; i < 100; ++i) {
    // The loop counter is captured by value because it moves on before the job runs.
    last = pool->enqueue([&order, &worker, i] {
      order.push_back(i);
      worker = std::this_thread::get_id();
    });
  }
  // With a single worker the last job ends after the others, so this one wait covers all 100.
  last.wait();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[i], i);
  }
  EXPECT_NE(worker, std::this_thread::get_id());
}

// Each job waits until all of them have started: only four workers running at once get there.
TEST(ThreadPool, RunsJobsOnEveryWorkerAtOnce) {
  constexpr int kWorkers = 4;
  auto pool = util::ThreadPool::create(kWorkers);
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::vector<util::Future> futures;
  for (int i = 0; i < kWorkers; ++i) {
    futures.push_back(pool->enqueue([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      allStarted.notify_all();
      // Waiting releases the mutex, which lets the other jobs get in and count themselves.
      allStarted.wait(lock, [&] { return started == kWorkers; });
    }));
  }
  for (const util::Future& future : futures) {
    future.wait();
  }
  EXPECT_EQ(started, kWorkers);
}

TEST(ThreadPool, WaitRethrowsWhatTheJobThrewAndTheWorkerGoesOn) {
  auto pool = util::ThreadPool::create(1);
  const util::Future failed = pool->enqueue([] { throw std::runtime_error("bad cpu list"); });
  // Calling an empty std::function throws std::bad_function_call, which reaches the caller through
  // the future like any job's exception.
  const util::Future empty = pool->enqueue(std::function<void()>());
  bool ranAfter = false;
  pool->enqueue([&ranAfter] { ranAfter = true; }).wait();
  EXPECT_TRUE(ranAfter);

  const util::Future copy = failed;
  // The exception is not used up by the first wait: a copy and a second wait on the same future
  // get it too.
  for (const util::Future* future : {&failed, &copy, &failed}) {
    try {
      future->wait();
      ADD_FAILURE() << "wait() returned";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "bad cpu list");
    }
  }
  EXPECT_THROW(empty.wait(), std::bad_function_call);
}

// The running job finishes; the queued ones never run, their captures are released and their
// futures report the cancellation instead of blocking for ever.
TEST(ThreadPool, DestructionFinishesRunningJobAndCancelsQueuedOnes) {
  auto pool = util::ThreadPool::create(1);
  std::promise<void> running;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const util::Future first = pool->enqueue([&running, released] {
    running.set_value();
    released.wait();
  });
  // Makes sure the worker has taken the first job, so that it counts as running and not as queued.
  running.get_future().wait();

  auto capture = std::make_shared<int>(0);
  const std::weak_ptr<int> captureAlive = capture;
  std::atomic<int> queuedRuns{0};
  const util::Future second = pool->enqueue([&queuedRuns, capture] { ++queuedRuns; });
  const util::Future third = pool->enqueue([&queuedRuns, capture] { ++queuedRuns; });
  // From here on only the queued jobs own the int, so its expiry proves they were released.
  capture.reset();

  // Destruction blocks until the first job ends, and that job waits for this thread's release;
  // resetting the pool here directly would deadlock.
  std::thread destroyer([&pool] { pool.reset(); });
  // Cancellation is reported while the first job still runs, so waiting here cannot hang.
  expectFutureError(second, std::future_errc::broken_promise);
  expectFutureError(third, std::future_errc::broken_promise);
  EXPECT_TRUE(captureAlive.expired());
  release.set_value();
  destroyer.join();

  EXPECT_NO_THROW(first.wait());
  EXPECT_EQ(queuedRuns.load(), 0);
}

TEST(ThreadPool, WithoutWorkersJobsNeverRun) {
  auto pool = util::ThreadPool::create(0);
  bool ran = false;
  const util::Future future = pool->enqueue([&ran] { ran = true; });
  // No worker will ever take the job, so the pool must go before the wait or the wait would not
  // return.
  pool.reset();
  expectFutureError(future, std::future_errc::broken_promise);
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, FutureOfNoJobThrowsNoState) {
  expectFutureError(util::Future(), std::future_errc::no_state);
}
