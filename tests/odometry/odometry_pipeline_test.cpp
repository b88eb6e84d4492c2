#include "odometry/odometry_pipeline.hpp"

#include "codegen/odometry_parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"

#include "support/default_parameters.hpp"
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace odometry {
namespace {

// Binary fractions keep every time comparison exact: IMU samples every 1/128 s, frames every
// 1/8 s, half-way between two IMU samples (so that each frame attaches to the later one).
constexpr double kImuPeriod = 1.0 / 128;
constexpr double kFramePeriod = 0.125;
constexpr double kFrameOffset = kImuPeriod / 2;

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// What the scripted back ends did, shared by all the back ends one pipeline makes.
struct BackEndLog {
  // Status of each processed frame, in order; 2 (tracking) once the list is used up.
  std::deque<int> statuses;
  // The 1-based frame after which the back end that processed it finds its start failed; 0 none.
  int failedStartFrame = 0;
  double timeShift = 0;
  int created = 0;
  std::vector<int> replacedIds;  // id of the back end each replacement took over from
  std::vector<Eigen::Vector3d> initialPositions;
  std::vector<double> frameTimes;
  std::vector<double> gyroX;
  std::vector<double> externalPoseTimes;
  std::vector<double> computeOutputTimes;
  std::vector<std::shared_ptr<DebugVisualizer>> visualizers;
  int clearBiasCalls = 0;
  int conditionCalls = 0;
};

// A back end whose filter starts with its first frame and whose frame statuses come from the log's
// script. Its position is (time, id, 0), so a carried-over pose shows where it came from.
class ScriptedBackEnd final : public BackEnd {
 public:
  ScriptedBackEnd(BackEndLog& log, int id) : log_(log), id_(id) {}

  void clearImuBiasCovariance() override { ++log_.clearBiasCalls; }
  void conditionOnLastPose() override { ++log_.conditionCalls; }
  void setDebugVisualizer(std::shared_ptr<DebugVisualizer> visualizer) override {
    log_.visualizers.push_back(std::move(visualizer));
  }
  std::string statusText() const override { return "back end " + std::to_string(id_); }

  int processSample(const SyncedSample& sample, Output& output) override {
    log_.gyroX.push_back(sample.gyro.x());
    time_ = sample.time;
    if (!sample.frameSet) {
      return 0;
    }
    initialized_ = true;
    log_.frameTimes.push_back(sample.frameSet->time);
    output.status = 2;
    if (!log_.statuses.empty()) {
      output.status = log_.statuses.front();
      log_.statuses.pop_front();
    }
    output.time = sample.time;
    output.setPosition(getPosition());
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return 1;
  }

  void addExternalPose(const SampleSync::PoseSample& pose) override {
    ASSERT_TRUE(initialized_) << "fatal in a real back end";
    log_.externalPoseTimes.push_back(pose.time);
  }

  void computeOutput(Output& output, bool interpolate, double time) override {
    EXPECT_TRUE(interpolate);
    log_.computeOutputTimes.push_back(time);
    output.status = 2;
    output.setPosition(Eigen::Vector3d(time, id_, 0));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  }

  void setInitialPose(const Eigen::Vector3d& position, const Eigen::Vector4d&) override {
    log_.initialPositions.push_back(position);
  }

  bool getTime(double& time) const override {
    time = time_;
    return initialized_;
  }
  bool startFailed() const override {
    return log_.failedStartFrame == static_cast<int>(log_.frameTimes.size());
  }
  double getImuToCameraTimeShift() const override { return log_.timeShift; }
  Eigen::Vector3d getPosition() const override { return Eigen::Vector3d(time_, id_, 0); }
  Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
  Eigen::MatrixXd getCovariance() const override { return Eigen::MatrixXd(); }
  int getFirstMapPointIndex() const override { return 0; }
  void getCoordinateTransformerState(Eigen::VectorXd& state,
                                     Eigen::MatrixXd& covariance) const override {
    state.resize(0);
    covariance.resize(0, 0);
  }

  int id() const { return id_; }

 private:
  BackEndLog& log_;
  const int id_;
  double time_ = 0;
  bool initialized_ = false;
};

VioPipeline::BackEndFactory scriptedFactory(BackEndLog& log) {
  VioPipeline::BackEndFactory factory;
  factory.create = [&log](const Parameters&) {
    return std::make_unique<ScriptedBackEnd>(log, ++log.created);
  };
  factory.createFrom = [&log](const Parameters&, std::unique_ptr<BackEnd>& previous) {
    log.replacedIds.push_back(static_cast<const ScriptedBackEnd&>(*previous).id());
    return std::make_unique<ScriptedBackEnd>(log, ++log.created);
  };
  return factory;
}

class RecordingVisualizer final : public DebugVisualizer {
 public:
  void setTrackingStatus(int status) override { statuses.push_back(status); }
  void addOutputPose(double time, const Eigen::Vector3d&, const Eigen::Vector4d&) override {
    poseTimes.push_back(time);
  }
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override { ++rates; }

  std::vector<int> statuses;
  std::vector<double> poseTimes;
  int rates = 0;
};

// Drives a pipeline with IMU pairs every 1/128 s and a frame set every 1/8 s, on the test's thread
// unless `vioThread` is set.
class VioPipelineTest : public testing::Test {
 protected:
  VioPipelineTest() { setDefaults(parameters_); }
  // The worker goes before the record it writes to.
  ~VioPipelineTest() override { pipeline_.reset(); }

  // The pairing lag is 1 so that each IMU pair reaches the synchroniser when it is added.
  static void setDefaults(support::ParameterRecord& parameters) {
    parameters.odometry = OdometryParameters();
    parameters.odometry.vioThread = false;
    parameters.odometry.sampleSyncLag = 1;
  }

  void build() {
    pipeline_ = VioPipeline::create(
        parameters_.whole,
        [this](const Output& output) {
          std::lock_guard<std::mutex> lock(mutex_);
          outputs_.push_back(output);
          condition_.notify_all();
        },
        scriptedFactory(log_));
  }

  // Starts a table case afresh. The pipeline goes first: it reads parameters_ and log_.
  void rebuild(const std::function<void(OdometryParameters&)>& configure,
               const std::vector<int>& statuses = {}) {
    pipeline_.reset();
    log_ = BackEndLog();
    log_.statuses.assign(statuses.begin(), statuses.end());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outputs_.clear();
    }
    setDefaults(parameters_);
    configure(parameters_.odometry);
    build();
  }

  static double imuTime(int k) { return k * kImuPeriod; }
  static double frameTime(int number) { return number * kFramePeriod + kFrameOffset; }

  void addImu(int k, double gyroX = 0) {
    pipeline_->addAcc(Eigen::Vector3d(0, 0, 9.819), imuTime(k));
    pipeline_->addGyro(Eigen::Vector3d(gyroX, 0, 0), imuTime(k));
    pipeline_->pollImuFrontEnd();
  }

  void addFrame(int number) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->number = number;
    frameSet->time = frameTime(number);
    frameSet->visualization = std::make_unique<api::FrameVisualizationData>();
    pipeline_->addFrameSet(frameSet);
  }

  // IMU steps 0 to the first after frame `frames`, with frames 1 to `frames` each added just
  // before the IMU step that follows it; `atStep(k)` runs after IMU step k.
  void run(int frames, const std::function<void(int)>& atStep = nullptr) {
    const int stepsPerFrame = static_cast<int>(kFramePeriod / kImuPeriod);
    for (int k = 0; k <= (frames + 1) * stepsPerFrame; ++k) {
      if (k % stepsPerFrame == 1 && k / stepsPerFrame >= 1 && k / stepsPerFrame <= frames) {
        addFrame(k / stepsPerFrame);
      }
      addImu(k);
      if (atStep) {
        atStep(k);
      }
    }
  }

  std::vector<Output> outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

  std::vector<int> outputStatuses() {
    std::vector<int> statuses;
    for (const Output& output : outputs()) {
      statuses.push_back(output.status);
    }
    return statuses;
  }

  void waitForOutputs(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&] { return outputs_.size() >= count; });
  }

  support::ParameterRecord parameters_;
  BackEndLog log_;
  std::unique_ptr<VioPipeline> pipeline_;

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Output> outputs_;
};

// Which frame outputs leave, by status and gate keys, with the resets off. Delivered outputs carry
// the reported status; internal status 1 counts as initialising.
TEST_F(VioPipelineTest, GatesFrameOutputsByStatus) {
  struct Case {
    const char* name;
    std::function<void(OdometryParameters&)> configure;
    std::vector<int> statuses;
    std::vector<int> delivered;
  };
  const Case cases[] = {
      {"defaults: the first lost output after tracking still leaves",
       [](OdometryParameters&) {},
       {0, 1, 2, 2, 3, 3, 2},
       {2, 2, 3, 2}},
      {"outputBeforeInit",
       [](OdometryParameters& p) { p.outputBeforeInit = true; },
       {0, 1, 2},
       {0, 1, 2}},
      {"outputAfterLost",
       [](OdometryParameters& p) { p.outputAfterLost = true; },
       {2, 3, 3},
       {2, 3, 3}},
      {"outputOnAllFrames",
       [](OdometryParameters& p) { p.outputOnAllFrames = true; },
       {0, 3, 3, 2},
       {0, 3, 3, 2}},
      {"lost without tracking before", [](OdometryParameters&) {}, {0, 3, 3}, {}},
      {"outputOnFrames off", [](OdometryParameters& p) { p.outputOnFrames = false; }, {2, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(
        [&](OdometryParameters& p) {
          p.resetOnFailedTracking = false;
          p.resetUntilInitSucceeds = false;
          c.configure(p);
        },
        c.statuses);
    run(static_cast<int>(c.statuses.size()));
    EXPECT_EQ(log_.frameTimes.size(), c.statuses.size());
    EXPECT_EQ(outputStatuses(), c.delivered);
  }
}

// A back end that stays initialising past `resetAfterTrackingFailsToInitialize` (3 s = 24 frames)
// after its first frame output is replaced without its pose, when `resetUntilInitSucceeds` is
// set, and so is one whose start failed, at once. A lost status is replaced at once keeping
// the pose only; the new back end's initialising outputs are reported as lost, and it too is
// replaced every 3 s until it tracks, or at once when its start failed.
TEST_F(VioPipelineTest, ReplacesFailingBackEnds) {
  struct Case {
    const char* name;
    bool resetUntilInitSucceeds;
    std::vector<int> statuses;
    std::vector<int> replacedAfterFrame;  // 1-based frame whose output caused each replacement
    size_t posesKept;
    std::vector<int> reported;  // statuses of the outputs (all delivered)
    int failedStartFrame = 0;
  };
  std::vector<int> initialising(30, 0);
  std::vector<int> lost = {2, 2, 3};
  lost.insert(lost.end(), 30, 0);
  lost.push_back(2);
  std::vector<int> lostReported = {2, 2, 3};
  lostReported.insert(lostReported.end(), 30, 3);
  lostReported.push_back(2);
  const Case cases[] = {
      {"initialising too long", true, initialising, {26}, 0, initialising},
      {"initialising, resets off", false, initialising, {}, 0, initialising},
      {"lost", true, lost, {3, 28}, 2, lostReported},
      {"a failed start", true, initialising, {5, 30}, 0, initialising, 5},
      {"a failed start, resets off", false, initialising, {}, 0, initialising, 5},
      {"a failed start after a loss", true, lost, {3, 10}, 2, lostReported, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> replacedAfterFrame;
    rebuild(
        [&](OdometryParameters& p) {
          p.resetUntilInitSucceeds = c.resetUntilInitSucceeds;
          p.outputOnAllFrames = true;
        },
        c.statuses);
    log_.failedStartFrame = c.failedStartFrame;
    size_t replacements = 0;
    run(static_cast<int>(c.statuses.size()), [&](int) {
      if (log_.replacedIds.size() > replacements) {
        replacements = log_.replacedIds.size();
        replacedAfterFrame.push_back(static_cast<int>(log_.frameTimes.size()));
      }
    });
    EXPECT_EQ(replacedAfterFrame, c.replacedAfterFrame);
    ASSERT_EQ(log_.initialPositions.size(), c.posesKept);
    for (size_t i = 0; i < c.posesKept; ++i) {
      // Carried over from the back end being replaced: its time and id.
      const int frame = c.replacedAfterFrame[i];
      EXPECT_EQ(log_.initialPositions[i],
                Eigen::Vector3d(frameTime(frame) + kImuPeriod / 2, log_.replacedIds[i], 0));
    }
    EXPECT_EQ(outputStatuses(), c.reported);
  }
}

// Triggers wait for the first processed frame (without visual updates they leave at once); one
// released with a step that processed a frame makes no output, and one released before the filter
// has a time is dropped. Frames 1 and 2 belong to IMU steps 17 and 33.
TEST_F(VioPipelineTest, AnswersTriggersFromTheBackEndOnceFramesAreProcessed) {
  struct Case {
    const char* name;
    bool visualUpdates;
    std::vector<int> expectedTags;
  };
  const Case cases[] = {
      {"visual updates: 0 and 1 wait for the step after frame 1", true, {0, 1, 3, 5}},
      {"no visual updates: 0 comes before the filter, 1 with frame 1", false, {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild([&](OdometryParameters& p) {
      p.visualUpdateEnabled = c.visualUpdates;
      p.outputOnFrames = false;
    });
    // The first frame (at 1/8 s) initialises the filter.
    pipeline_->addTrigger(0.0625, 0);
    run(3, [&](int k) {
      if (k == 17) {
        pipeline_->addTrigger(imuTime(17), 1);
        pipeline_->addTrigger(imuTime(33), 2);  // the step of frame 2
        pipeline_->addTrigger(0.2, 3);
      }
      if (k == 40) {
        pipeline_->addTrigger(0.3, 5);
      }
    });
    std::vector<int> tags;
    for (const Output& output : outputs()) {
      tags.push_back(output.tag);
    }
    EXPECT_EQ(tags, c.expectedTags);
    for (const Output& output : outputs()) {
      EXPECT_EQ(output.position.x(), output.time) << "computed for the trigger time";
    }
  }
}

// The given `imuToCameraShiftSeconds`, plus the estimate when one is made, moves the frame sets
// released after it was estimated, the first one too (it was added before any estimate, but the
// IMU steps before it were processed first), and the IMU front end's frame outputs. A calibrated
// shift must apply also when none is estimated.
TEST_F(VioPipelineTest, ShiftsFramesByTheGivenAndTheEstimatedTimeShift) {
  struct Case {
    const char* name;
    bool estimate;
    double expectedShift;
  };
  const Case cases[] = {
      {"given and estimated", true, 3.0 / 256},
      {"given only", false, 1.0 / 256},
  };
  for (const Case& c : cases) {
    for (bool frontEnd : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (frontEnd ? ", front end" : ""));
      rebuild(
          [&](OdometryParameters& p) {
            p.imuToCameraShiftSeconds = 1.0 / 256;
            p.estimateImuCameraTimeShift = c.estimate;
            p.imuFrontEnd = frontEnd;
          },
          {2, 2, 2, 2});
      log_.timeShift = c.estimate ? 1.0 / 128 : 0.0;
      run(4);
      ASSERT_EQ(log_.frameTimes.size(), 4u);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log_.frameTimes[i], frameTime(i + 1) - c.expectedShift) << i;
      }
      if (!frontEnd) continue;
      // The front end shifts a frame when it is added: the first one came before any estimate.
      ASSERT_FALSE(outputs().empty());
      for (const Output& output : outputs()) {
        if (output.tag < 2) continue;
        EXPECT_EQ(output.time, frameTime(output.tag) - c.expectedShift) << output.tag;
      }
    }
  }
}

// External poses due before the filter has a time are dropped; later ones reach it in time order.
TEST_F(VioPipelineTest, PassesExternalPosesOnceTheFilterHasATime) {
  rebuild([](OdometryParameters&) {});
  for (double t : {0.3, 0.01, 0.2}) {
    SampleSync::PoseSample pose;
    pose.time = t;
    pipeline_->addExternalPose(pose);
  }
  run(3);
  EXPECT_EQ(log_.externalPoseTimes, (std::vector<double>{0.2, 0.3}));
}

// A gyroscope spike never reaches the back end when the anomaly filter is on.
TEST_F(VioPipelineTest, FiltersImuAnomaliesBeforePairing) {
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    rebuild([&](OdometryParameters& p) {
      p.imuAnomalyFilterGyroEnabled = filtered;
      p.visualUpdateEnabled = false;
    });
    for (int k = 0; k < 10; ++k) {
      addImu(k, k == 5 ? 3.0 : 0.01);
    }
    bool spikeSeen = false;
    for (double x : log_.gyroX) {
      spikeSeen = spikeSeen || x == 3.0;
    }
    EXPECT_EQ(spikeSeen, !filtered);
    EXPECT_GE(log_.gyroX.size(), 7u);
  }
}

// With the IMU front end, outputs come at frame and trigger times through pollImuFrontEnd, and
// only once the back end tracks; triggers go to the front end, never to the back end.
TEST_F(VioPipelineTest, PredictsOutputsWithTheImuFrontEnd) {
  rebuild([](OdometryParameters& p) { p.imuFrontEnd = true; }, {0, 0, 2, 2, 2, 2});
  run(6, [&](int k) {
    if (k == 50) {
      pipeline_->addTrigger(imuTime(60) + kImuPeriod / 4, -7);
    }
  });
  EXPECT_TRUE(log_.computeOutputTimes.empty());
  std::vector<int> tags;
  for (const Output& output : outputs()) {
    tags.push_back(output.tag);
    EXPECT_EQ(output.status, 2);
  }
  // Frame 3 is predicted from the anchor of frame 2, which was initialising; the trigger and
  // frames 4 to 6 from tracking anchors.
  EXPECT_EQ(tags, (std::vector<int>{-7, 4, 5, 6}));
}

// Every input thread polls the IMU front end: an output one of them takes must not be handed on
// after one that another takes later. Triggers between the frames, added by a third thread, make
// the polls of the three threads overlap.
TEST_F(VioPipelineTest, FrontEndOutputsLeaveInTimeOrderAcrossInputThreads) {
  rebuild([](OdometryParameters& p) { p.imuFrontEnd = true; });
  constexpr int kFrames = 150;
  const int stepsPerFrame = static_cast<int>(kFramePeriod / kImuPeriod);
  const int steps = (kFrames + 1) * stepsPerFrame;
  // The threads keep within a few samples of each other, as a device's sensors do: samples far
  // apart would only overflow the pairing and the frame buffer.
  std::atomic<int> gyroscopeStep{-1};
  std::atomic<int> accelerometerStep{-1};
  std::atomic<int> framesAdded{0};
  constexpr int kLead = 4;
  const auto waitFor = [](const std::atomic<int>& step, int target) {
    while (step.load() < target) std::this_thread::yield();
  };
  std::thread gyroscope([&] {
    for (int k = 0; k <= steps; ++k) {
      waitFor(accelerometerStep, k - kLead);
      waitFor(framesAdded, std::min(kFrames, k / stepsPerFrame - 1));
      pipeline_->addGyro(Eigen::Vector3d::Zero(), imuTime(k));
      pipeline_->pollImuFrontEnd();
      gyroscopeStep = k;
    }
  });
  std::thread accelerometer([&] {
    for (int k = 0; k <= steps; ++k) {
      waitFor(gyroscopeStep, k - kLead);
      waitFor(framesAdded, std::min(kFrames, k / stepsPerFrame - 1));
      pipeline_->addAcc(Eigen::Vector3d(0, 0, 9.819), imuTime(k));
      pipeline_->pollImuFrontEnd();
      accelerometerStep = k;
    }
  });
  for (int number = 1; number <= kFrames; ++number) {
    waitFor(gyroscopeStep, number * stepsPerFrame - kLead);
    waitFor(accelerometerStep, number * stepsPerFrame - kLead);
    addFrame(number);
    for (int trigger = 1; trigger < 4; ++trigger) {
      pipeline_->addTrigger(frameTime(number) + trigger * kFramePeriod / 4, number);
      pipeline_->pollImuFrontEnd();
    }
    framesAdded = number;
  }
  gyroscope.join();
  accelerometer.join();
  pipeline_->pollImuFrontEnd();
  const std::vector<Output> delivered = outputs();
  ASSERT_GT(delivered.size(), static_cast<size_t>(kFrames));
  for (size_t i = 1; i < delivered.size(); ++i) {
    ASSERT_LE(delivered[i - 1].time, delivered[i].time) << "output " << i;
  }
}

// The visualizer set last (a null one leaves it in place) sees the reported status of each frame
// output and the pose of each trigger output; the back end gets every call.
TEST_F(VioPipelineTest, ReportsToTheDebugVisualizer) {
  rebuild([](OdometryParameters& p) { p.outputAfterLost = true; }, {0, 2, 3});
  auto visualizer = std::make_shared<RecordingVisualizer>();
  pipeline_->setDebugVisualizer(visualizer);
  pipeline_->setDebugVisualizer(nullptr);
  run(3, [&](int k) {
    if (k == 40) {
      pipeline_->addTrigger(imuTime(41), 1);
    }
  });
  EXPECT_EQ(visualizer->statuses, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(visualizer->poseTimes, (std::vector<double>{imuTime(41)}));
  ASSERT_EQ(log_.visualizers.size(), 2u);
  EXPECT_EQ(log_.visualizers[0], visualizer);
  EXPECT_EQ(log_.visualizers[1], nullptr);
}

// Posted calls run on the "vio" worker in posting order; runWithBackEnd returns after its
// function has run there and rethrows what it threw.
TEST_F(VioPipelineTest, RunsPostedCallsOnTheWorker) {
  rebuild([](OdometryParameters& p) { p.vioThread = true; });
  pipeline_->clearImuBiasCovariance();
  pipeline_->conditionOnLastPose();
  std::string threadName;
  std::string status;
  pipeline_->runWithBackEnd([&](const BackEnd& backEnd) {
    threadName = currentThreadName();
    status = backEnd.statusText();
  });
  EXPECT_EQ(log_.clearBiasCalls, 1);
  EXPECT_EQ(log_.conditionCalls, 1);
  EXPECT_EQ(threadName, "vio");
  EXPECT_EQ(status, "back end 1");
  EXPECT_THROW(pipeline_->runWithBackEnd([](const BackEnd&) { throw std::runtime_error("x"); }),
               std::runtime_error);
}

// The whole road on the worker: outputs arrive on "vio" while the caller keeps adding, and
// destroying the pipeline stops the worker before the back end goes.
TEST_F(VioPipelineTest, ProcessesOnTheWorkerUntilDestroyed) {
  rebuild([](OdometryParameters& p) { p.vioThread = true; });
  run(8);
  waitForOutputs(8);
  EXPECT_EQ(outputs().size(), 8u);
  pipeline_.reset();
  EXPECT_EQ(log_.frameTimes.size(), 8u);
}

TEST_F(VioPipelineTest, RefusesKeysItsComponentsCannotRunWith) {
  parameters_.odometry.imuFrontEnd = true;
  parameters_.odometry.jumpFilterFrontEndEnabled = true;
  parameters_.odometry.jumpFilterFrontEndAlpha = 0;
  EXPECT_THROW(build(), std::runtime_error);
}

}  // namespace
}  // namespace odometry
