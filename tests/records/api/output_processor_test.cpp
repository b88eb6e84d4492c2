#include "api/output_processor.hpp"

#include "support/one_shot_event.hpp"
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmere::mapping::MapperOutput;

using Event = testsupport::OneShotEvent;

// What the callbacks saw, in order, from any thread.
class Log {
 public:
  void add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
    }
    wakeup_.notify_all();
  }

  void waitForSize(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait(lock, [&] { return entries_.size() >= size; });
  }

  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::vector<std::string> entries_;
};

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class TestOutput : public quillmere::VioOutput {
 public:
  explicit TestOutput(int tag) { this->tag = tag; }
  quillmere::CameraPose getCameraPose(std::int32_t) const override {
    throw std::out_of_range("no cameras");
  }
};

std::shared_ptr<const quillmere::VioOutput> output(int tag) {
  return std::make_shared<TestOutput>(tag);
}

std::string name(const std::shared_ptr<const quillmere::VioOutput>& output) {
  return "output " + std::to_string(output->tag);
}

// The mapping records are opaque here: an item's mapper output is a marker pointer that aliases
// an int holding the item's number, so the callback can tell items apart.
std::shared_ptr<api::MapperOutputItem> mapperItem(int number, std::function<void()> onDelivered) {
  auto owner = std::make_shared<int>(number);
  auto item = std::make_shared<api::MapperOutputItem>();
  item->mapperOutput = std::shared_ptr<const MapperOutput>(
      owner, reinterpret_cast<const MapperOutput*>(owner.get()));
  item->onDelivered = std::move(onDelivered);
  return item;
}

std::string name(const std::shared_ptr<const MapperOutput>& mapperOutput) {
  return "mapper " + std::to_string(*reinterpret_cast<const int*>(mapperOutput.get()));
}

struct Mode {
  const char* name;
  bool separate;
  const char* outputThread;
  const char* mapperThread;
};

const Mode kModes[] = {
    {"Separate", true, "vioOutput", "mapperOutput"},
    {"Shared", false, "allOutput", "allOutput"},
};

class OutputProcessorTest : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<api::OutputProcessor> create(size_t outputQueueSize,
                                               size_t mapperOutputQueueSize,
                                               bool discard) {
    return api::createOutputProcessor(
        outputQueueSize, mapperOutputQueueSize, discard, GetParam().separate);
  }
};

TEST_P(OutputProcessorTest, DeliversEachKindInOrderOnItsThread) {
  auto processor = create(4, 4, false);
  Log outputs;
  Log mapperOutputs;
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> o) {
    outputs.add(name(o) + " on " + threadName());
  });
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) {
    mapperOutputs.add(name(m) + " on " + threadName());
  });
  constexpr int kCount = 20;
  for (int i = 1; i <= kCount; ++i) {
    processor->addOutput(output(i));
    if (i % 5 == 0) {
      processor->addMapperOutput(
          mapperItem(i, [&, i] { mapperOutputs.add("delivered " + std::to_string(i)); }));
    }
  }
  outputs.waitForSize(kCount);
  mapperOutputs.waitForSize(2 * kCount / 5);
  processor.reset();

  std::vector<std::string> expectedOutputs;
  std::vector<std::string> expectedMapperOutputs;
  for (int i = 1; i <= kCount; ++i) {
    expectedOutputs.push_back("output " + std::to_string(i) + " on " + GetParam().outputThread);
    if (i % 5 == 0) {
      expectedMapperOutputs.push_back("mapper " + std::to_string(i) + " on " +
                                      GetParam().mapperThread);
      expectedMapperOutputs.push_back("delivered " + std::to_string(i));
    }
  }
  EXPECT_EQ(outputs.entries(), expectedOutputs);
  EXPECT_EQ(mapperOutputs.entries(), expectedMapperOutputs);
}

// The producer never waits for a slow callback when discarding: with the callback busy on the
// first output, the second is queued and the third overwrites it.
TEST_P(OutputProcessorTest, DiscardsTheOldestEntryWhenFull) {
  {
    auto processor = create(1, 1, true);
    Log log;
    Event entered;
    Event release;
    processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> o) {
      if (o->tag == 1) {
        entered.set();
        release.wait();
      }
      log.add(name(o));
    });
    processor->addOutput(output(1));
    entered.wait();
    testing::internal::CaptureStderr();
    processor->addOutput(output(2));
    processor->addOutput(output(3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quillmere WARN: Discarding output! You are not reading outputs fast enough.\n");
    release.set();
    log.waitForSize(2);
    processor.reset();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"output 1", "output 3"}));
  }
  {
    auto processor = create(1, 1, true);
    Log log;
    Event entered;
    Event release;
    processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) {
      if (name(m) == "mapper 1") {
        entered.set();
        release.wait();
      }
      log.add(name(m));
    });
    processor->addMapperOutput(mapperItem(1, [] {}));
    entered.wait();
    testing::internal::CaptureStderr();
    processor->addMapperOutput(mapperItem(2, [] {}));
    processor->addMapperOutput(mapperItem(3, [] {}));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Quillmere WARN: Discarding mapper output! You are not reading outputs fast enough.\n");
    release.set();
    log.waitForSize(2);
    processor.reset();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"mapper 1", "mapper 3"}));
  }
}

// Without discarding, a producer finding the ring full waits until a pop makes room: here the
// sixth mapper output can only go in after the first has been delivered.
TEST_P(OutputProcessorTest, ProducerWaitsForRoomWithoutDiscarding) {
  auto processor = create(30, 4, false);
  Log log;
  Event entered;
  Event release;
  std::atomic<int> delivered{0};
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) {
    if (name(m) == "mapper 1") {
      entered.set();
      release.wait();
    }
    log.add(name(m));
  });
  const auto add = [&](int number) {
    processor->addMapperOutput(mapperItem(number, [&] { ++delivered; }));
  };
  add(1);
  entered.wait();
  for (int number = 2; number <= 5; ++number) add(number);
  int deliveredWhenSixthWentIn = -1;
  std::thread producer([&] {
    add(6);
    deliveredWhenSixthWentIn = delivered.load();
  });
  release.set();
  producer.join();
  EXPECT_GE(deliveredWhenSixthWentIn, 1);
  log.waitForSize(6);
  processor.reset();
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{
                "mapper 1", "mapper 2", "mapper 3", "mapper 4", "mapper 5", "mapper 6"}));
}

TEST_P(OutputProcessorTest, DropsEntriesWhileNoCallbackIsSet) {
  auto processor = create(4, 4, false);
  Log log;
  std::weak_ptr<const quillmere::VioOutput> early = [&] {
    auto o = output(1);
    processor->addOutput(o);
    return std::weak_ptr<const quillmere::VioOutput>(o);
  }();
  EXPECT_TRUE(early.expired());  // not kept for a callback set later
  EXPECT_FALSE(processor->hasMapperCallback());
  bool refused = false;
  processor->addMapperOutput(mapperItem(1, [&] { refused = true; }));
  EXPECT_TRUE(refused);  // completed at once, undelivered

  processor->setOutputCallback(
      [&](std::shared_ptr<const quillmere::VioOutput> o) { log.add(name(o)); });
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) { log.add(name(m)); });
  EXPECT_TRUE(processor->hasMapperCallback());
  processor->addOutput(output(2));
  log.waitForSize(1);
  processor->addMapperOutput(mapperItem(2, [&] { log.add("delivered 2"); }));
  log.waitForSize(3);

  processor->setOutputCallback(nullptr);
  processor->setMapperCallback(nullptr);
  EXPECT_FALSE(processor->hasMapperCallback());
  processor->addOutput(output(3));
  refused = false;
  processor->addMapperOutput(mapperItem(3, [&] { refused = true; }));
  EXPECT_TRUE(refused);
  processor.reset();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"output 2", "mapper 2", "delivered 2"}));
}

// Once setOutputCallback has returned, the old callback is not running and will not run again.
TEST_P(OutputProcessorTest, SetOutputCallbackWaitsForTheRunningCallback) {
  auto processor = create(4, 4, false);
  Log log;
  Event entered;
  Event release;
  std::atomic<bool> oldFinished{false};
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> o) {
    entered.set();
    release.wait();
    log.add("old " + name(o));
    oldFinished = true;
  });
  processor->addOutput(output(1));
  entered.wait();
  bool oldFinishedWhenSetReturned = false;
  std::thread setter([&] {
    processor->setOutputCallback(
        [&](std::shared_ptr<const quillmere::VioOutput> o) { log.add("new " + name(o)); });
    oldFinishedWhenSetReturned = oldFinished;
  });
  release.set();
  setter.join();
  EXPECT_TRUE(oldFinishedWhenSetReturned);
  processor->addOutput(output(2));
  log.waitForSize(2);
  processor.reset();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"old output 1", "new output 2"}));
}

// A mapper output that is never delivered still completes, on the thread that lets it go, so
// that whoever waits for it is released: refused without a mapper callback, overwritten when full.
TEST_P(OutputProcessorTest, CompletesMapperOutputsItDoesNotDeliver) {
  auto processor = create(4, 1, true);
  bool refused = false;
  processor->addMapperOutput(mapperItem(1, [&] { refused = true; }));
  EXPECT_TRUE(refused);

  Log log;
  Event entered;
  Event release;
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) {
    if (name(m) == "mapper 2") {
      entered.set();
      release.wait();
    }
    log.add(name(m));
  });
  processor->addMapperOutput(mapperItem(2, [&] { log.add("completed 2"); }));
  entered.wait();
  bool discarded = false;
  processor->addMapperOutput(mapperItem(3, [&] { discarded = true; }));
  testing::internal::CaptureStderr();
  processor->addMapperOutput(mapperItem(4, [&] { log.add("completed 4"); }));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(discarded);
  release.set();
  log.waitForSize(4);
  processor.reset();
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{"mapper 2", "completed 2", "mapper 4", "completed 4"}));
}

TEST_P(OutputProcessorTest, RejectsAZeroQueueSize) {
  struct Case {
    size_t outputQueueSize;
    size_t mapperOutputQueueSize;
    const char* message;
  };
  const Case cases[] = {
      {0, 4, "outputQueueSize must be at least 1, got 0"},
      {30, 0, "mapperOutputQueueSize must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      create(c.outputQueueSize, c.mapperOutputQueueSize, true);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), std::string(c.message));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         OutputProcessorTest,
                         ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

// With one thread, an output and a mapper output that wait together go output first.
TEST(OutputProcessorShared, DeliversTheOutputBeforeTheMapperOutput) {
  auto processor = api::createOutputProcessor(4, 4, false, false);
  Log log;
  Event entered;
  Event release;
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> o) {
    if (o->tag == 1) {
      entered.set();
      release.wait();
    }
    log.add(name(o));
  });
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) { log.add(name(m)); });
  processor->addOutput(output(1));
  entered.wait();
  processor->addMapperOutput(mapperItem(1, [] {}));
  processor->addOutput(output(2));
  release.set();
  log.waitForSize(3);
  processor.reset();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"output 1", "output 2", "mapper 1"}));
}

// Signals when the thread that first touched it ends.
struct ThreadExit {
  Event* event = nullptr;
  ~ThreadExit() {
    if (event) event->set();
  }
};
thread_local ThreadExit threadExit;

// Entries still queued at shutdown are delivered before the threads end, then released: the last
// outputs of a session are never lost. The "mapperOutput" thread ends only after shutdown has
// stopped both rings, so its end tells the test when to let the busy output callback return.
TEST(OutputProcessorSeparate, ShutdownDeliversQueuedEntries) {
  auto processor = api::createOutputProcessor(4, 4, false, true);
  Event mapperThreadEnded;
  Event mapperDelivered;
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput>) {
    threadExit.event = &mapperThreadEnded;
    mapperDelivered.set();
  });
  processor->addMapperOutput(mapperItem(1, [] {}));
  mapperDelivered.wait();

  Log log;
  Event entered;
  Event release;
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> o) {
    entered.set();
    release.wait();
    log.add(name(o));
  });
  processor->addOutput(output(1));
  entered.wait();
  std::weak_ptr<const quillmere::VioOutput> queued[2];
  for (int tag : {2, 3}) {
    auto o = output(tag);
    queued[tag - 2] = o;
    processor->addOutput(o);
  }
  std::thread destroyer([&] { processor.reset(); });
  mapperThreadEnded.wait();
  release.set();
  destroyer.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"output 1", "output 2", "output 3"}));
  EXPECT_TRUE(queued[0].expired());
  EXPECT_TRUE(queued[1].expired());
}

// Mapper outputs still queued at shutdown complete once each, delivered or not. The "vioOutput"
// thread ends once shutdown has stopped the rings, which tells the test when to let the busy
// mapper callback return.
TEST(OutputProcessorSeparate, ShutdownCompletesQueuedMapperOutputs) {
  auto processor = api::createOutputProcessor(4, 4, false, true);
  Event outputThreadEnded;
  Event outputDelivered;
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput>) {
    threadExit.event = &outputThreadEnded;
    outputDelivered.set();
  });
  processor->addOutput(output(1));
  outputDelivered.wait();

  Log log;
  Event entered;
  Event release;
  processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> m) {
    if (name(m) == "mapper 1") {
      entered.set();
      release.wait();
    }
  });
  for (int i = 1; i <= 3; ++i) {
    processor->addMapperOutput(
        mapperItem(i, [&, i] { log.add("completed " + std::to_string(i)); }));
  }
  entered.wait();
  std::thread destroyer([&] { processor.reset(); });
  outputThreadEnded.wait();
  release.set();
  destroyer.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"completed 1", "completed 2", "completed 3"}));
}

// A callback may replace itself; the next output goes to the new one. What a callback throws
// is kept for the session's caller, once, and delivery goes on.
TEST(OutputProcessorSeparate, CallbackReplacesItselfAndItsErrorIsKept) {
  // Before the processor, so that it outlives the delivery thread that writes to it.
  Log log;
  auto processor = api::createOutputProcessor(4, 4, false, true);
  std::function<void(std::shared_ptr<const quillmere::VioOutput>)> second =
      [&](std::shared_ptr<const quillmere::VioOutput> o) { log.add("second " + name(o)); };
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> o) {
    log.add("first " + name(o));
    processor->setOutputCallback(second);
    throw std::runtime_error("callback failed");
  });
  processor->addOutput(output(1));
  log.waitForSize(1);
  processor->addOutput(output(2));
  log.waitForSize(2);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"first output 1", "second output 2"}));
  const std::exception_ptr error = processor->takeError();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "callback failed");
  }
  EXPECT_FALSE(processor->takeError());
}

}  // namespace
