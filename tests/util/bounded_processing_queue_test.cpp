#include "util/bounded_processing_queue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

}  // namespace

// Capacity 4 with the naming job in slot 0: the first four jobs go in without waiting for any of
// them, the fifth only once the first has finished, the sixth once the second has.
TEST(BoundedProcessingQueue, BlocksProducerWhenFull) {
  constexpr int kJobs = 6;
  util::BoundedProcessingQueue queue(4, "bounded");
  std::array<std::promise<void>, kJobs> gates;
  std::atomic<int> finished{0};
  std::vector<int> order;  // written by the worker only
  std::array<int, kJobs> finishedWhenPosted{};
  std::promise<void> fourPosted;

  std::thread producer([&] {
    for (int i = 0; i < kJobs; ++i) {
      std::shared_future<void> gate = gates[i].get_future().share();
      queue.enqueue(
          [&, gate, i] {
            gate.wait();
            order.push_back(i);
            ++finished;
          },
          false);
      finishedWhenPosted[i] = finished.load();
      if (i == 3) {
        fourPosted.set_value();
      }
    }
  });
  fourPosted.get_future().wait();
  for (std::promise<void>& gate : gates) {
    gate.set_value();
  }
  producer.join();
  queue.enqueue([] {}, true);

  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    // No gate opens before the fourth post returns; later posts wait for the job 4 before.
    if (i < 4) {
      EXPECT_EQ(finishedWhenPosted[i], 0);
    } else {
      EXPECT_GE(finishedWhenPosted[i], i - 3);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BoundedProcessingQueue, WaitingEnqueueReturnsAfterJobRanOnNamedWorker) {
  util::BoundedProcessingQueue queue(4, "a rather long queue name");
  std::vector<int> ran;  // written by the worker only
  for (int i = 0; i < 3; ++i) {
    queue.enqueue([&ran, i] { ran.push_back(i); }, false);
  }
  std::thread::id worker;
  std::string workerName;
  queue.enqueue(
      [&] {
        ran.push_back(3);
        worker = std::this_thread::get_id();
        workerName = currentThreadName();
      },
      true);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(workerName, "a rather long q");
}

TEST(BoundedProcessingQueue, WithoutCapacityRunsJobsInsideEnqueue) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    util::BoundedProcessingQueue queue(0, "inline");
    std::thread::id runner;
    queue.enqueue([&runner] { runner = std::this_thread::get_id(); }, wait);
    EXPECT_EQ(runner, std::this_thread::get_id());
    EXPECT_THROW(queue.enqueue([] { throw std::runtime_error("job failed"); }, wait),
                 std::runtime_error);
    EXPECT_THROW(queue.enqueue(std::function<void()>(), wait), std::bad_function_call);
  }
}

// Capacity 1 makes every post wait for the job before it, failed ones included. A failure nobody
// waits for is kept, the first one only; a waiting producer gets its own job's.
TEST(BoundedProcessingQueue, KeepsTheFirstFailureNobodyWaitsFor) {
  util::BoundedProcessingQueue queue(1, "failing");
  std::vector<int> ran;  // written by the worker only
  EXPECT_FALSE(queue.firstError());
  queue.enqueue([] { throw std::runtime_error("lost sample"); }, false);
  EXPECT_NO_THROW(queue.enqueue([&ran] { ran.push_back(1); }, false));
  queue.enqueue([] { throw std::runtime_error("second loss"); }, false);
  EXPECT_THROW(queue.enqueue([] { throw std::runtime_error("pinning failed"); }, true),
               std::runtime_error);
  EXPECT_NO_THROW(queue.enqueue([&ran] { ran.push_back(2); }, true));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ASSERT_TRUE(queue.firstError());
  try {
    std::rethrow_exception(queue.firstError());
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "lost sample");
  }
}

// Producers are served one at a time; each one's jobs run in the order it posted them.
TEST(BoundedProcessingQueue, ServesConcurrentProducersInTheirOrder) {
  constexpr int kProducers = 3;
  constexpr int kJobsEach = 300;
  util::BoundedProcessingQueue queue(4, "shared");
  std::vector<std::vector<int>> runs(kProducers);  // written by the worker only
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, &runs, p] {
      for (int i = 0; i < kJobsEach; ++i) {
        queue.enqueue([&runs, p, i] { runs[p].push_back(i); }, false);
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  queue.enqueue([] {}, true);
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(runs[p].size(), static_cast<size_t>(kJobsEach));
    for (int i = 0; i < kJobsEach; ++i) {
      EXPECT_EQ(runs[p][i], i);
    }
  }
}
