#include "odometry/sample_sync.hpp"

#include "codegen/odometry_parameters.hpp"
#include "tracker/frame_set.hpp"
#include "util/lidar_sample.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace odometry {
namespace {

// What the consumer saw of one released sample.
struct Released {
  double time = 0;
  std::optional<double> frameTime;
  int frameIndex = -1;
  std::optional<double> gnssTime;
  std::vector<double> lidarTimes;
  std::vector<double> poseTimes;
  std::vector<int> triggerTags;
  std::string threadName;
};

size_t countOccurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Records every released sample. In worker mode the test waits for the consumer with
// waitForReleased(), a condition the consumer signals; in inline mode everything has happened
// when the adding call returns.
class SampleSyncTest : public testing::Test {
 protected:
  SampleSyncTest() { parameters_.vioThread = false; }
  // The worker goes before the record it writes to.
  ~SampleSyncTest() override { sync_.reset(); }

  void build() {
    sync_ = buildSampleSync(parameters_,
                            parameters_,
                            parameters_,
                            [this](SyncedSample& sample,
                                   const std::vector<SampleSync::PoseSample>& poses,
                                   const std::vector<SampleSync::Trigger>& triggers) {
                              return consume(sample, poses, triggers);
                            });
  }

  // Starts a table case afresh: the previous synchroniser goes first, since it reads parameters_.
  void rebuild(const std::function<void(OdometryParameters&)>& configure) {
    sync_.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_.clear();
    }
    parameters_ = OdometryParameters();
    parameters_.vioThread = false;
    configure(parameters_);
    build();
  }

  bool consume(const SyncedSample& sample,
               const std::vector<SampleSync::PoseSample>& poses,
               const std::vector<SampleSync::Trigger>& triggers) {
    Released released;
    released.time = sample.time;
    if (sample.frameSet) {
      released.frameTime = sample.frameSet->time;
      released.frameIndex = sample.frameSet->frameIndex;
    }
    if (sample.gnss) {
      released.gnssTime = sample.gnss->time;
    }
    for (const auto& scan : sample.lidar) {
      released.lidarTimes.push_back(scan->time);
    }
    for (const SampleSync::PoseSample& pose : poses) {
      released.poseTimes.push_back(pose.time);
    }
    for (const SampleSync::Trigger& trigger : triggers) {
      released.triggerTags.push_back(trigger.tag);
    }
    released.threadName = currentThreadName();
    bool ready = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_.push_back(released);
      if (ready_) {
        ready = ready_(released_.size());
      }
    }
    condition_.notify_all();
    return ready;
  }

  void waitForReleased(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&] { return released_.size() >= count; });
  }

  std::vector<Released> released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

  std::vector<double> releasedTimes() {
    std::vector<double> times;
    for (const Released& r : released()) {
      times.push_back(r.time);
    }
    return times;
  }

  // Times of the frame sets released with the samples, in release order.
  std::vector<double> releasedFrameTimes() {
    std::vector<double> times;
    for (const Released& r : released()) {
      if (r.frameTime) {
        times.push_back(*r.frameTime);
      }
    }
    return times;
  }

  void addImu(double time) {
    ImuSample sample;
    sample.time = time;
    sample.accTime = time;
    sync_->addImu(sample);
  }

  std::shared_ptr<tracker::FrameSet> addFrame(double time) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = time;
    sync_->addFrame(frameSet);
    return frameSet;
  }

  OdometryParameters parameters_;
  std::unique_ptr<SampleSync> sync_;
  // Whether the consumer reports outputs ready, given how many samples it has seen.
  std::function<bool(size_t)> ready_;

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Released> released_;
};

// With defaults and no frame set yet, IMU samples wait for frames and the backlog keeps its newest
// 15; once a frame set arrives they are released up to it, the frame with its nearest step.
TEST_F(SampleSyncTest, HoldsImuForFramesAndTrimsTheLeadingBacklog) {
  build();
  for (int k = 0; k < 30; ++k) {
    addImu(0.01 * k);
  }
  EXPECT_TRUE(released().empty());
  addFrame(0.2925);
  addImu(0.30);
  std::vector<double> expected;
  for (int k = 15; k < 30; ++k) {
    expected.push_back(0.01 * k);
  }
  EXPECT_EQ(releasedTimes(), expected);
  const std::vector<Released> all = released();
  ASSERT_TRUE(all.back().frameTime.has_value()) << "the frame belongs to the step at 0.29";
  EXPECT_EQ(*all.back().frameTime, 0.2925);
  EXPECT_EQ(all.back().frameIndex, 0);
}

// Without visual updates nothing waits for frames: a sample leaves once it is not the newest and
// is older than the newest by the extra delay.
TEST_F(SampleSyncTest, ReleasesWithoutFramesWhenVisualUpdatesAreOff) {
  struct Case {
    float extraDelay;
    std::vector<double> expected;
  };
  for (const Case& c :
       {Case{0.0f, {0.0, 0.01, 0.02, 0.03, 0.04}}, Case{0.025f, {0.0, 0.01, 0.02}}}) {
    SCOPED_TRACE(c.extraDelay);
    rebuild([&](OdometryParameters& p) {
      p.visualUpdateEnabled = false;
      p.sampleSyncExtraDelaySeconds = c.extraDelay;
    });
    addImu(0.0);
    EXPECT_TRUE(released().empty()) << "a single sample is never released";
    for (int k = 1; k <= 5; ++k) {
      addImu(0.01 * k);
    }
    EXPECT_EQ(releasedTimes(), c.expected);
  }
}

// A frame set goes to the IMU step nearest in time; exactly half-way it goes to the later step,
// and one older than every step goes to the first. Binary fractions make the half-way case exact.
TEST_F(SampleSyncTest, AttachesAFrameSetToTheNearestStepTiesToTheLater) {
  struct Case {
    const char* name;
    double frameTime;
    double expectedStep;
  };
  const Case cases[] = {
      {"half-way", 0.0625, 0.125},
      {"nearer the earlier step", 0.05, 0.0},
      {"nearer the later step", 0.07, 0.125},
      {"older than every step", -1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild([](OdometryParameters&) {});
    addFrame(c.frameTime);
    for (int k = 0; k <= 4; ++k) {
      addImu(0.125 * k);
    }
    std::optional<double> step;
    for (const Released& r : released()) {
      if (r.frameTime) {
        EXPECT_FALSE(step.has_value()) << "attached twice";
        step = r.time;
        EXPECT_EQ(*r.frameTime, c.frameTime);
      }
    }
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*step, c.expectedStep);
  }
}

// At the end of the input the steps held for later samples and frame sets are released: the last
// frame sets go to their nearest steps, the last step counting as one step length wide; a frame
// set beyond that has no IMU data and is dropped with a warning. In both modes, and input added
// afterwards is held by the usual rules again.
TEST_F(SampleSyncTest, FlushReleasesEveryQueuedStepWithTheFramesNearIt) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "inline");
    rebuild([worker](OdometryParameters& p) { p.vioThread = worker; });
    addFrame(0.0);
    for (int k = 0; k <= 8; ++k) addImu(0.125 * k);
    addFrame(0.875);
    addFrame(1.03125);
    addFrame(1.0625);  // half-way to the step after the last: it would go to that one
    addFrame(1.25);
    testing::internal::CaptureStderr();
    sync_->flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quillmere WARN: not processing the last frame sets (2), which came after the last "
              "IMU sample at 1.000000 s\n");
    EXPECT_EQ(releasedTimes().size(), 9u);
    EXPECT_EQ(releasedFrameTimes(), (std::vector<double>{0.0, 0.875, 1.03125}));
    addImu(1.125);
    addFrame(1.5);
    addImu(1.25);
    EXPECT_EQ(released().size(), 9u) << "later samples wait for the frame set again";
  }
}

// A repeated time stamp is dropped with a warning and does not take an input number, compared
// unshifted. A frame set's time becomes IMU time with the shift in force when it is released: one
// queued before the consumer set the shift gets it too, so the time base does not depend on how
// far processing had got when the frame set came.
TEST_F(SampleSyncTest, DiscardsRepeatedTimeStampsAndShiftsFrameTimesWhenReleased) {
  build();
  addFrame(1.0);
  testing::internal::CaptureStderr();
  const auto repeat = addFrame(1.0);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Quillmere WARN: Received frame with duplicate timestamp (1.000000 s), discarding it\n");
  EXPECT_EQ(repeat->time, 1.0) << "a discarded frame set is left alone";
  addFrame(1.5);
  // The consumer estimates the shift, as the odometry does.
  ready_ = [this](size_t) {
    sync_->setImuToCameraTimeShift(0.25);
    return true;
  };
  for (int k = 4; k <= 16; ++k) {
    addImu(0.125 * k);
  }
  std::vector<double> steps;
  std::vector<int> indices;
  for (const Released& r : released()) {
    if (r.frameTime) {
      EXPECT_EQ(*r.frameTime, r.time);
      steps.push_back(r.time);
      indices.push_back(r.frameIndex);
    }
  }
  EXPECT_EQ(steps, (std::vector<double>{0.75, 1.25}));
  EXPECT_EQ(indices, (std::vector<int>{0, 1}));
  testing::internal::CaptureStderr();
  addFrame(1.5);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "") << "compared unshifted";
}

// With a worker the leading backlog is trimmed as the samples come, not as far as the worker has
// got: a burst far faster than the worker polls leaves the newest 15 before the first frame set,
// as in inline mode.
TEST_F(SampleSyncTest, AWorkerKeepsTheNewestLeadingBacklogWhateverItsPace) {
  parameters_.vioThread = true;
  build();
  for (int k = 0; k < 300; ++k) {
    addImu(0.01 * k);
  }
  addFrame(2.9925);
  addImu(3.0);
  waitForReleased(15);
  std::vector<double> expected;
  for (int k = 285; k < 300; ++k) {
    expected.push_back(0.01 * k);
  }
  // The newest sample stays queued: nothing after it can be released.
  EXPECT_EQ(releasedTimes(), expected);
  ASSERT_TRUE(released().back().frameTime.has_value());
  EXPECT_EQ(*released().back().frameTime, 2.9925);
}

// With 10 frame sets queued, an 11th makes one warning and thins the queue to the 1st, 3rd, ...,
// 9th, then joins them: 6 frame sets reach the consumer. Frames dropped while arriving far faster
// than real time also bring the advice, once.
TEST_F(SampleSyncTest, ThinsAFullFrameBufferToEveryOtherFrameSet) {
  build();
  for (int i = 0; i < 10; ++i) {
    addFrame(1.0 + 0.1 * i);
  }
  testing::internal::CaptureStderr();
  addFrame(2.0);
  for (int i = 0; i < 10; ++i) {
    addFrame(3.0 + 0.1 * i);
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings.find("Quillmere WARN: Dropping frames! VIO is running too slow or data is "
                          "being input too fast. (buffer size 10)\n"
                          "Quillmere WARN: Data is being input too fast to VIO (ratio "),
            0u)
      << warnings;
  EXPECT_EQ(countOccurrences(warnings, "Data is being input too fast to VIO"), 1u) << warnings;
  EXPECT_EQ(countOccurrences(warnings,
                             "Quillmere WARN:   If you are playing back data from the disk, please "
                             "add delay between inputs, or set the parameter `blockingReplay: "
                             "True` or `vioThread: False` to make VIO API calls blocking.\n"),
            1u);
  sync_.reset();
  rebuild([](OdometryParameters&) {});
  for (int i = 0; i < 10; ++i) {
    addFrame(1.0 + 0.1 * i);
  }
  addFrame(2.0);
  for (int j = 0; j <= 25; ++j) {
    addImu(1.0 + 0.05 * j);
  }
  const std::vector<double> frames = releasedFrameTimes();
  ASSERT_EQ(frames.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(frames[i], 1.0 + 0.2 * i, 1e-12);
  }
  EXPECT_EQ(frames[5], 2.0);
}

// A fix belongs to the steps from its time to 0.1 s later, a later match wins, and a match empties
// the queue, newer fixes included.
TEST_F(SampleSyncTest, AttachesGnssWithinItsWindowAndEmptiesTheQueueOnAMatch) {
  struct Case {
    const char* name;
    std::vector<double> fixTimes;
    std::map<double, double> expected;  // step time -> fix time
  };
  const Case cases[] = {
      {"fix before a step, newer fix lost", {1.00, 1.07}, {{1.05, 1.00}}},
      {"later match wins", {1.00, 1.02}, {{1.05, 1.02}}},
      {"too old for every step", {0.85}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild([](OdometryParameters& p) { p.visualUpdateEnabled = false; });
    for (double t : c.fixTimes) {
      sync_->addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    }
    for (double t : {0.99, 1.05, 1.10, 1.20}) {
      addImu(t);
    }
    std::map<double, double> attached;
    for (const Released& r : released()) {
      if (r.gnssTime) {
        attached[r.time] = *r.gnssTime;
      }
    }
    EXPECT_EQ(attached, c.expected);
  }
}

// Lidar scans join the first frame step at or after them; scans more than 3 s older than that
// step are dropped with a warning, newer ones wait for a later frame step.
TEST_F(SampleSyncTest, AttachesLidarScansToFrameStepsAndDropsStaleOnes) {
  build();
  for (double t : {6.5, 7.5, 10.0625}) {
    auto scan = std::make_shared<util::LidarSample>();
    scan->time = t;
    sync_->addLidar(scan);
  }
  addFrame(10.0);
  addFrame(10.25);
  testing::internal::CaptureStderr();
  for (int k = -1; k <= 4; ++k) {
    addImu(10.0 + 0.125 * k);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: discarding lidar sample at 6.500000\n");
  std::vector<std::vector<double>> lidarPerFrame;
  for (const Released& r : released()) {
    if (r.frameTime) {
      lidarPerFrame.push_back(r.lidarTimes);
    } else {
      EXPECT_TRUE(r.lidarTimes.empty()) << "only frame steps carry scans";
    }
  }
  EXPECT_EQ(lidarPerFrame, (std::vector<std::vector<double>>{{7.5}, {10.0625}}));
}

// Triggers wait until the consumer first reports outputs ready, then leave in time order with the
// next step.
TEST_F(SampleSyncTest, HoldsTriggersUntilTheConsumerIsReady) {
  parameters_.visualUpdateEnabled = false;
  ready_ = [](size_t seen) { return seen >= 4; };
  build();
  sync_->addTrigger(0.035, 2);
  sync_->addTrigger(0.015, 1);
  sync_->addTrigger(0.5, 3);
  for (int k = 0; k <= 10; ++k) {
    addImu(0.01 * k);
  }
  const std::vector<Released> all = released();
  ASSERT_GE(all.size(), 5u);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<int> expected = i == 4 ? std::vector<int>{1, 2} : std::vector<int>{};
    EXPECT_EQ(all[i].triggerTags, expected) << "sample " << all[i].time;
  }
}

// Every bounded queue drops its oldest entry over the bound, warning at the 1st drop and every
// bound-th after it; what stays is the newest.
TEST_F(SampleSyncTest, BoundsItsQueuesDroppingTheOldestEntries) {
  struct Case {
    const char* name;
    std::function<void(OdometryParameters&)> bound;
    int count;
    std::function<void(SampleSync&, double, int)> add;
    const char* warning;
    std::vector<int> expectedTags;  // triggers: tags left; poses: poses left (as indices)
  };
  const Case cases[] = {
      {"poses, default bound 50",
       [](OdometryParameters&) {},
       151,
       [](SampleSync& s, double t, int) {
         SampleSync::PoseSample pose;
         pose.time = t;
         s.addPose(pose);
       },
       "Quillmere WARN: dropping poseSamples\n",
       {}},
      {"triggers",
       [](OdometryParameters& p) { p.sampleSyncTriggerBufferSize = 3; },
       10,
       [](SampleSync& s, double t, int i) { s.addTrigger(t, i); },
       "Quillmere WARN: dropping triggers\n",
       {7, 8, 9}},
      {"gnss",
       [](OdometryParameters& p) { p.sampleSyncAbsolutePoseBufferSize = 3; },
       10,
       [](SampleSync& s, double t, int) {
         s.addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
       },
       "Quillmere WARN: dropping gnssSamples\n",
       {}},
      {"lidar",
       [](OdometryParameters& p) { p.sampleSyncLidarBufferSize = 3; },
       10,
       [](SampleSync& s, double t, int) {
         auto scan = std::make_shared<util::LidarSample>();
         scan->time = t;
         s.addLidar(scan);
       },
       "Quillmere WARN: dropping lidarSamples\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild([&](OdometryParameters& p) {
      p.visualUpdateEnabled = false;
      c.bound(p);
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < c.count; ++i) {
      c.add(*sync_, 0.001 * i, i);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOccurrences(warnings, c.warning), 3u) << warnings;
    EXPECT_EQ(countOccurrences(warnings, "Quillmere WARN"), 3u) << warnings;

    for (double t : {1.0, 1.1, 1.2}) {
      addImu(t);
    }
    const std::vector<Released> all = released();
    ASSERT_EQ(all.size(), 2u);
    if (!c.expectedTags.empty()) {
      EXPECT_EQ(all[1].triggerTags, c.expectedTags) << "released with the second step";
    }
    if (std::string(c.name).find("poses") == 0) {
      ASSERT_EQ(all[0].poseTimes.size(), 50u);
      EXPECT_NEAR(all[0].poseTimes.front(), 0.101, 1e-12);
    }
  }
}

// Once `sampleSyncImuBufferSize` samples are queued, the release stops waiting for frames, with a
// warning at the first time and every size-th time after it.
TEST_F(SampleSyncTest, StopsWaitingForFramesWhenTheImuBufferIsFull) {
  parameters_.sampleSyncImuBufferSize = 4;
  build();
  addFrame(0.0);
  testing::internal::CaptureStderr();
  for (int k = 0; k <= 12; ++k) {
    addImu(0.01 * k);
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOccurrences(warnings,
                             "Quillmere WARN: IMU buffer max size exceeded, not waiting for more "
                             "frames\n"),
            3u)
      << warnings;
  EXPECT_EQ(released().size(), 10u);
}

// Input at 30 frames per second processed at 20: the limiter drops the earliest queued frame set
// whenever the arriving one's input number is a multiple of ceil(1 / ((1 - 20/30) * 1.1)) = 3.
TEST_F(SampleSyncTest, SmartLimiterDropsInProportionToTheProcessingDeficit) {
  parameters_.sampleSyncSmartFrameRateLimiter = true;
  build();
  std::vector<int> droppingIndices;
  int imuStep = 0;
  for (int frame = 0; frame < 60; ++frame) {
    const double frameTime = frame / 30.0;
    while (imuStep * 0.05 < frameTime) {
      addImu(0.05 * imuStep++);
    }
    testing::internal::CaptureStderr();
    const auto frameSet = addFrame(frameTime);
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (warnings.find("(warning from frame rate limiter)") != std::string::npos) {
      droppingIndices.push_back(frameSet->frameIndex);
    }
  }
  ASSERT_GE(droppingIndices.size(), 5u);
  for (int index : droppingIndices) {
    EXPECT_EQ(index % 3, 0) << index;
  }
}

// With a worker and `blockingReplay`, a full buffer makes addFrame wait for the worker, but only
// while the worker can make progress; a buffer of size 0 can never be waited for.
TEST_F(SampleSyncTest, BlockingAdmissionNeverWaitsForAStalledRelease) {
  parameters_.vioThread = true;
  parameters_.blockingReplay = true;
  parameters_.sampleSyncFrameBufferSize = 2;
  build();
  addFrame(1.0);
  addFrame(1.1);
  testing::internal::CaptureStderr();
  addFrame(1.2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: dropping frame instead of blocking to avoid deadlock\n");
  for (int k = 0; k <= 6; ++k) {
    addImu(0.95 + 0.05 * k);
  }
  waitForReleased(6);
  EXPECT_EQ(releasedFrameTimes(), (std::vector<double>{1.1, 1.2}));

  rebuild([](OdometryParameters& p) {
    p.vioThread = true;
    p.blockingReplay = true;
    p.sampleSyncFrameBufferSize = 0;
  });
  testing::internal::CaptureStderr();
  addFrame(1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Dropping frames! VIO is running too slow or data is being input too "
            "fast. (buffer size 0)\n");
}

TEST_F(SampleSyncTest, ReleasesOnTheVioWorkerThread) {
  parameters_.vioThread = true;
  parameters_.visualUpdateEnabled = false;
  build();
  for (int k = 0; k <= 10; ++k) {
    addImu(0.01 * k);
  }
  waitForReleased(10);
  for (const Released& r : released()) {
    EXPECT_EQ(r.threadName, "vio");
  }
  EXPECT_EQ(releasedTimes().size(), 10u);
}

// Samples from several producers at once all reach the consumer (run under ThreadSanitizer for the
// locking).
TEST_F(SampleSyncTest, TakesInputFromSeveralThreadsWithAWorker) {
  parameters_.vioThread = true;
  parameters_.visualUpdateEnabled = false;
  // A worker that falls behind would otherwise trim the backlog before the first frame set.
  parameters_.maxLeadingImuCount = -1;
  build();
  const int perThread = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([this, p] {
      for (int k = 0; k < perThread; ++k) {
        addImu(0.001 * (3 * k + p));
        if (k % 50 == 0) {
          sync_->addTrigger(0.001 * k, p);
          sync_->addGnss(0.001 * k, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
          sync_->setImuToCameraTimeShift(0.0001 * p);
        }
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  // Every sample but the newest is released.
  waitForReleased(3 * perThread - 1);
  EXPECT_EQ(released().size(), 3u * perThread - 1);
}

// Posted tasks run on the worker in posting order; waiting returns only after the task has run and
// rethrows what it threw.
TEST_F(SampleSyncTest, RunsPostedTasksOnTheWorkerInOrder) {
  parameters_.vioThread = true;
  build();
  std::vector<int> order;
  std::string threadName;
  for (int i = 0; i < 5; ++i) {
    sync_->runOnProcessingThread([&order, i] { order.push_back(i); }, false);
  }
  sync_->runOnProcessingThread([&] { threadName = currentThreadName(); }, true);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threadName, "vio");
  EXPECT_THROW(sync_->runOnProcessingThread([] { throw std::runtime_error("task failed"); }, true),
               std::runtime_error);
  bool ranAfterwards = false;
  sync_->runOnProcessingThread([&] { ranAfterwards = true; }, true);
  EXPECT_TRUE(ranAfterwards) << "the worker survives a failed task";
}

TEST_F(SampleSyncTest, RunsPostedTasksOnTheCallingThreadInInlineMode) {
  build();
  std::thread::id ranOn;
  sync_->runOnProcessingThread([&] { ranOn = std::this_thread::get_id(); }, false);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_THROW(sync_->runOnProcessingThread([] { throw std::runtime_error("task failed"); }, true),
               std::runtime_error);
}

// Inline mode: while one producer's call runs the consumer, a task posted from another thread must
// wait, so that the back end is never entered twice at once. The consumer gives a task that
// wrongly ran at once the chance to do so before it leaves; when the guard holds, the task runs
// after the consumer, in the same release loop or on the posting thread.
TEST_F(SampleSyncTest, TaskFromAnotherThreadWaitsForTheInlineConsumer) {
  parameters_.visualUpdateEnabled = false;
  std::mutex mutex;
  std::condition_variable condition;
  bool inConsumer = false;
  bool consumerEntered = false;
  bool taskRan = false;
  bool taskOverlapped = false;
  sync_ = buildSampleSync(parameters_,
                          parameters_,
                          parameters_,
                          [&](SyncedSample&,
                              const std::vector<SampleSync::PoseSample>&,
                              const std::vector<SampleSync::Trigger>&) {
                            std::unique_lock<std::mutex> lock(mutex);
                            inConsumer = true;
                            consumerEntered = true;
                            condition.notify_all();
                            condition.wait_for(
                                lock, std::chrono::milliseconds(100), [&] { return taskRan; });
                            inConsumer = false;
                            return true;
                          });
  std::thread producer([&] {
    addImu(0.0);
    addImu(0.01);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return consumerEntered; });
  }
  std::thread poster([&] {
    sync_->runOnProcessingThread(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          taskOverlapped = inConsumer;
          taskRan = true;
          condition.notify_all();
        },
        true);
  });
  producer.join();
  poster.join();
  EXPECT_TRUE(taskRan);
  EXPECT_FALSE(taskOverlapped);
}

}  // namespace
}  // namespace odometry
