// The product end to end on the synthetic world: a session that records what it is fed, the
// replay of that recording, and the simulated demo dataset replayed through the real odometry.

#include "api/types.hpp"
#include "api/vio.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"
#include "util/process.hpp"
#include "views/output_diagnostics.hpp"
#include "views/visualization.hpp"

#include "ground_truth_replay.hpp"
#include "support/session_feed.hpp"
#include "support/simulator.hpp"
#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmere::VioOutput;

// The frames of the simulated datasets' first 3 s: the filter gives outputs from then on at the
// latest, one a frame.
constexpr std::size_t kStartFrames = 60;

// What the tests compare of an output. The session lends its outputs from a bounded pool, so
// they are copied rather than held.
struct Estimate {
  double time = 0.0;
  quillmere::TrackingStatus status = quillmere::TrackingStatus::INIT;
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;  // x, y, z, w
  Eigen::Vector3d velocity;
};

// Collects outputs from the session's delivery thread.
class OutputLog {
 public:
  std::function<void(std::shared_ptr<const VioOutput>)> callback() {
    return [this](std::shared_ptr<const VioOutput> output) {
      const quillmere::Pose& pose = output->pose;
      const quillmere::Vector3d& v = output->velocity;
      std::lock_guard<std::mutex> lock(mutex_);
      estimates_.push_back(
          {pose.time,
           output->status,
           {pose.position.x, pose.position.y, pose.position.z},
           {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w},
           {v.x, v.y, v.z}});
    };
  }

  std::vector<Estimate> estimates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return estimates_;
  }

 private:
  std::mutex mutex_;
  std::vector<Estimate> estimates_;
};

// Every output of a replay of `folder` as fast as the session takes the data.
std::vector<Estimate> replayFolder(const std::string& folder) {
  OutputLog log;
  std::unique_ptr<quillmere::Replay> replay =
      quillmere::Replay::builder(folder, quillmere::Vio::builder()).build();
  replay->setPlaybackSpeed(-1.0);
  replay->setOutputCallback(log.callback());
  replay->runReplay();
  replay->close();
  return log.estimates();
}

class ReplayEndToEndTest : public testsupport::TemporaryDirectoryTest {};

TEST_F(ReplayEndToEndTest, ReplayingARecordedSessionGivesItsOutputsBitForBit) {
  sim::SimulatorSettings settings;
  settings.duration = 6.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  const std::string folder = path("recording");

  // Inline processing and no dropped outputs, as the replay runs, so that the live run does not
  // depend on how fast the machine is; a lossless video track gives the replay the very pixels.
  // The configuration is recorded with the data, so the replay runs with it too.
  OutputLog live;
  {
    std::unique_ptr<quillmere::Vio> vio =
        quillmere::Vio::builder()
            .setCalibrationJSON(simulator->calibrationJson())
            .setConfigurationYAML(
                "vioThread: false\ndiscardOutputsWhenFull: false\n"
                "outputQueueSize: 2\nffmpegVideoCodec: ffv1\n")
            .setRecordingFolder(folder)
            .build();
    vio->setOutputCallback(live.callback());
    support::feedSession(*simulator, *vio);
  }
  const std::vector<Estimate> recorded = live.estimates();
  const std::vector<Estimate> replayed = replayFolder(folder);

  std::size_t tracking = 0;
  for (const Estimate& estimate : recorded) {
    tracking += estimate.status == quillmere::TrackingStatus::TRACKING ? 1 : 0;
  }
  std::printf("%zu frames, %zu outputs (%zu tracking, first at %.2f s) live, %zu replayed\n",
              simulator->frameCount(),
              recorded.size(),
              tracking,
              recorded.empty() ? -1.0 : recorded.front().time,
              replayed.size());
  // The filter reports only once it has initialised; every frame after must track, else the
  // comparison proves little.
  EXPECT_GE(tracking + kStartFrames, simulator->frameCount());
  // A session's shutdown drops the outputs still queued for delivery, up to `outputQueueSize`, so
  // either run may end that many short, depending on thread timing; all delivered must match.
  const std::size_t common = std::min(recorded.size(), replayed.size());
  EXPECT_LE(std::max(recorded.size(), replayed.size()) - common, 2u);
  for (std::size_t i = 0; i < common; ++i) {
    SCOPED_TRACE(i);
    const Estimate& a = recorded[i];
    const Estimate& b = replayed[i];
    ASSERT_EQ(a.time, b.time);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.orientation, b.orientation);
    EXPECT_EQ(a.velocity, b.velocity);
  }
}

// A walk of a few seconds past the rest with a margin below the budget; the 30 s walk is
// bench/replay/replay_accuracy_bench's.
TEST_F(ReplayEndToEndTest, SimulatedDemoDatasetMeetsTheAccuracyTarget) {
  const std::string folder = path("demo");
  ASSERT_EQ(util::runProgram({SIMULATE_DATASET, folder, "--duration", "10"}), 0);
  const replay_test::GroundTruthError result = replay_test::replayAgainstGroundTruth(folder);
  std::printf("%zu outputs, %zu matched to %zu truth poses: ATE %.3f m over %.1f m (%.2f %%)\n",
              result.outputs,
              result.matched,
              result.truthPoses,
              result.error,
              result.distance,
              100.0 * result.error / result.distance);
  ASSERT_GT(result.truthPoses, 0u);
  // Every frame from the end of the filter's start-up on gives an output.
  EXPECT_GE(result.matched + kStartFrames, result.truthPoses);
  EXPECT_LE(result.error, 0.005 * result.distance);
}

TEST_F(ReplayEndToEndTest, TruncatedVideoEndsTheEstimateAtTheCutWithWarnings) {
  const std::string folder = path("dataset");
  ASSERT_EQ(util::runProgram({SIMULATE_DATASET, folder, "--duration", "4"}), 0);
  const std::vector<Estimate> full = replayFolder(folder);
  ASSERT_FALSE(full.empty());
  struct Case {
    const char* video;
    const char* warning;
  };
  for (const Case& c : {Case{"data.mkv", "Discarding a bad frame 80 of camera 0."},
                        Case{"data2.mkv", "Discarding a bad frame 80 of camera 1."}}) {
    SCOPED_TRACE(c.video);
    const std::string copy = path(std::string("cut-") + c.video);
    std::filesystem::copy(folder, copy);
    const std::string video = copy + "/" + c.video;
    std::filesystem::resize_file(video, std::filesystem::file_size(video) / 2);

    testing::internal::CaptureStderr();
    const std::vector<Estimate> cut = replayFolder(copy);
    const std::string errors = testing::internal::GetCapturedStderr();
    // Frames past the cut are dropped, never fed half-empty, and what came before is untouched.
    EXPECT_NE(errors.find(c.warning), std::string::npos) << errors;
    ASSERT_FALSE(cut.empty());
    ASSERT_LT(cut.size(), full.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cut[i].time, full[i].time);
      EXPECT_EQ(cut[i].position, full[i].position);
      EXPECT_EQ(cut[i].orientation, full[i].orientation);
    }
  }
}

// A swapped or shifted IMU line costs only itself: without the replay dropping it, the session
// would refuse every later reading of that sensor until time caught up with the bad one.
TEST_F(ReplayEndToEndTest, ImuLinesShiftedAheadCostOnlyThemselves) {
  const std::string folder = path("dataset");
  ASSERT_EQ(util::runProgram({SIMULATE_DATASET, folder, "--duration", "4"}), 0);
  std::vector<std::string> lines;
  {
    std::ifstream file(folder + "/data.jsonl");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  // One gyroscope line 2 s ahead at 1.5 s, one accelerometer line 1 s ahead at 2.5 s; and the
  // same dataset without those two lines.
  struct Shift {
    const char* sensor;
    double from;
    double ahead;
    std::size_t line = 0;  // counted from 1
  };
  Shift shifts[] = {{"gyroscope", 1.5, 2.0}, {"accelerometer", 2.5, 1.0}};
  std::vector<std::string> shiftedLines = lines;
  for (Shift& shift : shifts) {
    for (std::size_t i = 0; i < lines.size() && shift.line == 0; ++i) {
      nlohmann::json record = nlohmann::json::parse(lines[i]);
      if (!record.contains("sensor") || record["sensor"]["type"] != shift.sensor ||
          record["time"].get<double>() < shift.from) {
        continue;
      }
      record["time"] = record["time"].get<double>() + shift.ahead;
      shiftedLines[i] = record.dump();
      shift.line = i + 1;
    }
    ASSERT_NE(shift.line, 0u) << shift.sensor;
  }
  std::vector<std::string> withoutLines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 != shifts[0].line && i + 1 != shifts[1].line) withoutLines.push_back(lines[i]);
  }
  const auto copyWith = [&](const std::string& name, const std::vector<std::string>& jsonl) {
    const std::string copy = path(name);
    std::filesystem::copy(folder, copy);
    std::ofstream file(copy + "/data.jsonl", std::ios::trunc);
    for (const std::string& line : jsonl) file << line << "\n";
    return copy;
  };
  const std::string shifted = copyWith("shifted", shiftedLines);
  const std::string without = copyWith("without", withoutLines);

  testing::internal::CaptureStderr();
  const std::vector<Estimate> replayed = replayFolder(shifted);
  const std::string errors = testing::internal::GetCapturedStderr();
  // The first damaged line is named, the second counted with it, as damaged lines are; the
  // session refused no reading.
  EXPECT_NE(errors.find("Gyroscope time ahead of the next reading"), std::string::npos) << errors;
  EXPECT_NE(errors.find("at line " + std::to_string(shifts[0].line) + " of data.jsonl, skipped"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("addGyro: skipping"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("addAcc: skipping"), std::string::npos) << errors;

  // The session got every other sample in the order it would without the two lines.
  const std::vector<Estimate> expected = replayFolder(without);
  ASSERT_GT(expected.size(), 20u);
  ASSERT_EQ(replayed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replayed[i].time, expected[i].time);
    EXPECT_EQ(replayed[i].status, expected[i].status);
    EXPECT_EQ(replayed[i].position, expected[i].position);
    EXPECT_EQ(replayed[i].orientation, expected[i].orientation);
  }
}

// A host's display: the session's delivery thread hands each output over, and the display thread
// feeds it to every view and draws each ready one, as a window would. Drawing on the display
// thread keeps the covariance views, which wait for the processing, off the delivery thread that
// the processing may be waiting for.
class Display {
 public:
  explicit Display(std::map<std::string, std::shared_ptr<quillmere::Visualization>> views)
      : views_(std::move(views)), thread_([this] { run(); }) {}

  std::function<void(std::shared_ptr<const VioOutput>)> callback() {
    return [this](std::shared_ptr<const VioOutput> output) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(output));
      }
      wakeup_.notify_one();
    };
  }

  // Draws what was handed over, then ends the display thread.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    wakeup_.notify_one();
    thread_.join();
  }

  // Display thread only, or after finish.
  std::size_t outputs = 0;
  std::size_t withRecord = 0;
  std::size_t withTrackedFeatures = 0;
  std::map<std::string, std::size_t> draws;
  std::map<std::string, std::unique_ptr<util::Bitmap>> pictures;

 private:
  void run() {
    while (true) {
      std::shared_ptr<const VioOutput> output;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wakeup_.wait(lock, [&] { return finished_ || !queue_.empty(); });
        if (queue_.empty()) return;
        output = std::move(queue_.front());
        queue_.pop_front();
      }
      show(std::move(output));
    }
  }

  void show(std::shared_ptr<const VioOutput> output) {
    ++outputs;
    const api::OutputDiagnostics* diagnostics = api::diagnosticsOf(*output);
    const api::FrameVisualizationData* record =
        diagnostics != nullptr ? diagnostics->frameVisualization.get() : nullptr;
    withRecord += record != nullptr ? 1 : 0;
    withTrackedFeatures += record != nullptr && !record->trackedFeatures.empty() ? 1 : 0;
    for (const auto& [kind, view] : views_) {
      view->update(output);
      if (!view->ready()) continue;
      std::unique_ptr<util::Bitmap>& picture = pictures[kind];
      if (!picture) {
        // The track statistics view has no size of its own: it sizes an empty float bitmap.
        std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
        picture.reset(dynamic_cast<util::Bitmap*>(target.release()));
      }
      view->draw(*picture);
      ++draws[kind];
    }
  }

  const std::map<std::string, std::shared_ptr<quillmere::Visualization>> views_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::shared_ptr<const VioOutput>> queue_;
  bool finished_ = false;
  std::thread thread_;
};

TEST_F(ReplayEndToEndTest, ViewsAddedThroughTheReplayDrawEveryOutput) {
  const std::string folder = path("dataset");
  ASSERT_EQ(util::runProgram({SIMULATE_DATASET, folder, "--duration", "4"}), 0);
  std::unique_ptr<quillmere::Replay> replay =
      quillmere::Replay::builder(
          folder, quillmere::Vio::builder().setConfigurationYAML("computeTrackStatistics: true\n"))
          .build();
  auto& hooks = dynamic_cast<replay::InternalReplay&>(*replay);
  std::map<std::string, std::shared_ptr<quillmere::Visualization>> views;
  for (const char* kind : {"VIDEO",
                           "POSE",
                           "TRACK_STATISTICS",
                           "CORRELATION",
                           "ACCELEROMETER",
                           "GYROSCOPE",
                           "ORIENTATION",
                           "VELOCITY",
                           "ANGULAR_VELOCITY",
                           "ACCELERATION"}) {
    views[kind] = hooks.addVisualization(kind);
  }
  Display display(views);
  replay->setPlaybackSpeed(-1.0);
  replay->setOutputCallback(display.callback());
  replay->runReplay();
  replay->close();
  // The session has ended; the views go on drawing what they were given.
  display.finish();

  ASSERT_GT(display.outputs, 20u);
  // Every output comes from a frame, and the frames carry records once tracking runs.
  EXPECT_EQ(display.withRecord, display.outputs);
  EXPECT_GT(display.withTrackedFeatures, display.outputs * 3 / 4);
  for (const auto& [kind, view] : views) {
    SCOPED_TRACE(kind);
    // The track statistics view waits for the first record with statistics.
    EXPECT_GE(display.draws[kind] + 2, display.outputs);
    ASSERT_NE(display.pictures[kind], nullptr);
    const cv::Mat& picture = display.pictures[kind]->asMat();
    EXPECT_FALSE(picture.empty());
    if (picture.type() == CV_8UC3) {
      // Something was drawn over the plain background of the pose and signal views.
      const cv::Mat drawn = picture != cv::Scalar(picture.at<cv::Vec3b>(0, 0));
      EXPECT_GT(cv::countNonZero(drawn.reshape(1)), 100);
    }
  }
  EXPECT_EQ(display.pictures["CORRELATION"]->asMat().type(), CV_32FC1);
}

}  // namespace
