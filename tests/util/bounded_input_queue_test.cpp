#include "util/bounded_input_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Frame {
  int number = -1;
  bool failed = false;
};

// Numbers the frames it produces; frame `failAt` fails (-1: none does). Counts factory calls and
// the frames produced on the consumer's thread.
struct NumberingSource {
  explicit NumberingSource(size_t capacity, int failAt = -1)
      : failAt(failAt),
        queue(
            capacity,
            "videoInput",
            [this](Frame& frame) {
              frame.number = produced++;
              frame.failed = false;
              if (std::this_thread::get_id() == consumer) {
                ++producedOnConsumer;
              }
              return frame.number != this->failAt;
            },
            [](Frame& frame) { frame.failed = true; },
            [this] {
              ++made;
              return std::make_unique<Frame>();
            }) {}

  const int failAt;
  std::atomic<int> produced{0};
  std::atomic<int> made{0};
  const std::thread::id consumer = std::this_thread::get_id();
  std::atomic<int> producedOnConsumer{0};
  util::BoundedInputQueue<Frame> queue;
};

const size_t kCapacities[] = {0, 1, 4};

}  // namespace

TEST(BoundedInputQueue, HandsOutFinishedItemsInProductionOrder) {
  for (const size_t capacity : kCapacities) {
    SCOPED_TRACE(capacity);
    NumberingSource source(capacity, 2);
    for (int i = 0; i < 20; ++i) {
      const std::shared_ptr<Frame> frame = source.queue.next();
      EXPECT_EQ(frame->number, i);
      EXPECT_EQ(frame->failed, i == 2);
    }
    EXPECT_EQ(source.producedOnConsumer.load(), capacity == 0 ? source.produced.load() : 0);
  }
}

// Without a worker the first next() produces the item it returns and the one after it.
TEST(BoundedInputQueue, WithoutCapacityProducesOneItemAhead) {
  NumberingSource source(0);
  source.queue.next();
  EXPECT_EQ(source.produced.load(), 2);
  source.queue.next();
  EXPECT_EQ(source.produced.load(), 3);
}

// Items the consumer keeps must never be handed to the producer again.
TEST(BoundedInputQueue, KeptItemsAreNotOverwritten) {
  for (const size_t capacity : kCapacities) {
    SCOPED_TRACE(capacity);
    NumberingSource source(capacity);
    std::vector<std::shared_ptr<Frame>> kept;
    for (int i = 0; i < 30; ++i) {
      kept.push_back(source.queue.next());
    }
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(kept[i]->number, i);
    }
  }
}

// Dropped items come back for production, so the pool stops growing after the first next().
TEST(BoundedInputQueue, RecyclesItemsTheConsumerDropped) {
  for (const size_t capacity : kCapacities) {
    SCOPED_TRACE(capacity);
    NumberingSource source(capacity);
    source.queue.next();
    const int madeAfterFirst = source.made.load();
    for (int i = 0; i < 200; ++i) {
      source.queue.next();
    }
    EXPECT_EQ(source.made.load(), madeAfterFirst);
  }
}

// Items circulate through the pool: one the consumer keeps for good counts against its 100.
TEST(BoundedInputQueueDeathTest, ConsumerKeepingEveryItemHitsThePoolLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t capacity : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(capacity);
    NumberingSource source(capacity);
    std::vector<std::shared_ptr<Frame>> kept;
    for (int i = 0; i < 95; ++i) {
      kept.push_back(source.queue.next());
    }
    EXPECT_DEATH(source.queue.next(),
                 "^Quillmere ERROR: Allocator `videoInput` reached max capacity: 100.\n");
  }
}

TEST(BoundedInputQueueDeathTest, EmptyProducerIsABug) {
  const auto makeFrame = [] { return std::make_unique<Frame>(); };
  EXPECT_DEATH(util::BoundedInputQueue<Frame>(
                   0, "videoInput", nullptr, [](Frame&) {}, makeFrame),
               "^Quillmere ERROR: .*bounded_input_queue\\.hpp:[0-9]+\n");
}
