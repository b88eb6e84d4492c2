#include "util/allocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Record {
  int id = 0;  // creation order, set by the factory
  int payload = 0;
  std::atomic<bool> held{false};
};

// A pool whose objects carry their creation order, and a count of factory calls.
struct NumberedPool {
  explicit NumberedPool(size_t initialCount = 0)
      : pool(
            [this] {
              auto record = std::make_unique<Record>();
              record->id = made++;
              return record;
            },
            "records",
            initialCount) {}

  int made = 0;
  util::Allocator<Record> pool;
};

}  // namespace

// The search starts after the object handed out last, so a freshly filled pool hands out object 1
// first, and dropped objects come back in turn rather than the same one every time.
TEST(Allocator, HandsOutObjectsRoundRobin) {
  NumberedPool numbered;
  EXPECT_EQ(numbered.made, 0);
  std::vector<int> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(numbered.pool.next()->id);
  }
  EXPECT_EQ(numbered.made, 5);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 0, 1, 2}));
}

TEST(Allocator, ReusedObjectKeepsItsLastContents) {
  NumberedPool numbered;
  for (int i = 0; i < 5; ++i) {
    numbered.pool.next()->payload = 100 + i;
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(numbered.pool.next()->payload, 100 + i);
  }
}

// Growth must continue the search at the new objects, never hand out a held one.
TEST(Allocator, GrowsByFiveWhenEveryObjectIsHeld) {
  NumberedPool numbered;
  std::vector<std::shared_ptr<Record>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(numbered.pool.next());
  }
  held.push_back(numbered.pool.next());
  EXPECT_EQ(numbered.made, 10);
  EXPECT_EQ(held.back()->id, 5);
  held.erase(held.begin());  // frees object 1; the search goes on after object 5
  EXPECT_EQ(numbered.pool.next()->id, 6);
}

TEST(Allocator, UsesInitialObjectsBeforeGrowing) {
  NumberedPool numbered(4);
  EXPECT_EQ(numbered.made, 4);
  std::vector<std::shared_ptr<Record>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(numbered.pool.next());
  }
  EXPECT_EQ(numbered.made, 4);
  held.push_back(numbered.pool.next());
  EXPECT_EQ(numbered.made, 9);
}

TEST(AllocatorDeathTest, HoldingMoreThanHundredObjectsIsFatal) {
  util::Allocator<int> pool("FrameSet");
  std::vector<std::shared_ptr<int>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(pool.next());
  }
  EXPECT_DEATH(pool.next(), "^Quillmere ERROR: Allocator `FrameSet` reached max capacity: 100.\n");
}

// tryNext grows like next() and, where next() would be fatal, returns null and frees up again as
// soon as a holder lets go.
TEST(Allocator, TryNextGivesNullInsteadOfGrowingPastHundred) {
  NumberedPool numbered;
  std::vector<std::shared_ptr<Record>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(numbered.pool.tryNext());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  EXPECT_EQ(numbered.pool.tryNext(), nullptr);
  EXPECT_EQ(numbered.made, 100);
  const int freed = held[42]->id;
  held.erase(held.begin() + 42);
  const std::shared_ptr<Record> again = numbered.pool.tryNext();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, freed);
}

TEST(AllocatorDeathTest, EmptyFactoryIsABug) {
  EXPECT_DEATH(util::Allocator<int>(nullptr, "empty"),
               "^Quillmere ERROR: .*allocator\\.hpp:[0-9]+\n");
}

// Holders drop their objects on another thread while the owner keeps asking for more: an object
// may only come back once its last holder has let go, and that holder's writes must be visible
// (ThreadSanitizer checks the latter).
TEST(Allocator, NeverHandsOutAnObjectStillHeldOnAnotherThread) {
  constexpr int kRounds = 20000;
  constexpr size_t kMaxInFlight = 40;  // keeps the pool well below its limit
  util::Allocator<Record> pool("records");
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Record>> handedOver;
  bool done = false;

  std::thread dropper([&] {
    int round = 0;
    while (true) {
      std::shared_ptr<Record> record;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done || !handedOver.empty(); });
        if (handedOver.empty()) {
          return;
        }
        record = std::move(handedOver.front());
        handedOver.pop_front();
      }
      changed.notify_all();
      record->payload = ++round;
      record->held.store(false);
    }
  });

  int doubleHandOuts = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::shared_ptr<Record> record = pool.next();
    if (record->held.exchange(true)) {
      ++doubleHandOuts;
    }
    record->payload = -i;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return handedOver.size() < kMaxInFlight; });
    handedOver.push_back(std::move(record));
    lock.unlock();
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  dropper.join();
  EXPECT_EQ(doubleHandOuts, 0);
}
