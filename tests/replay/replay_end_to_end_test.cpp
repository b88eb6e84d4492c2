// The product end to end on the synthetic world: a session that records what it is fed, the
// replay of that recording, and the simulated demo dataset replayed through the real odometry.

#include "api/types.hpp"
#include "api/vio.hpp"
#include "replay/replay.hpp"
#include "util/process.hpp"

#include "support/simulator.hpp"
#include "support/temporary_directory.hpp"
#include "support/trajectory_error.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using quillmere::VioOutput;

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

// Feeds the simulator's IMU samples and stereo frames in time order, each frame after the IMU
// sample of its own time, as a device driver would.
void feedSession(const sim::Simulator& simulator, quillmere::Vio& vio) {
  const std::vector<sim::ImuSample>& imu = simulator.imuSamples();
  std::size_t frame = 0;
  const auto addFrame = [&](std::size_t index) {
    cv::Mat images[2];
    for (int camera = 0; camera < 2; ++camera) {
      // The session reads packed rows.
      images[camera] = simulator.renderImage(index, camera)->asMat().clone();
    }
    vio.addStereoFrame(images[0].cols,
                       images[0].rows,
                       images[0].data,
                       images[1].data,
                       quillmere::ColorFormat::GRAY,
                       static_cast<int>(index),
                       simulator.frameTime(index));
  };
  for (const sim::ImuSample& sample : imu) {
    while (frame < simulator.frameCount() && simulator.frameTime(frame) < sample.time) {
      addFrame(frame++);
    }
    vio.addGyro(sample.time, {sample.gyro.x(), sample.gyro.y(), sample.gyro.z()});
    vio.addAcc(sample.time, {sample.acc.x(), sample.acc.y(), sample.acc.z()});
  }
  while (frame < simulator.frameCount()) addFrame(frame++);
}

class ReplayEndToEndTest : public testsupport::TemporaryDirectoryTest {};

TEST_F(ReplayEndToEndTest, ReplayingARecordedSessionGivesItsOutputsBitForBit) {
  sim::SimulatorSettings settings;
  settings.duration = 10.0;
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
    feedSession(*simulator, *vio);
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
  // The filter reports only once it has initialised; most frames must track, else the comparison
  // proves little.
  EXPECT_GT(tracking, simulator->frameCount() * 3 / 4);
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

// The "groundTruth" pose positions of a dataset by time.
std::map<double, Eigen::Vector3d> readGroundTruth(const std::string& jsonlPath) {
  std::map<double, Eigen::Vector3d> truth;
  std::ifstream file(jsonlPath);
  std::string line;
  while (std::getline(file, line)) {
    const nlohmann::json record = nlohmann::json::parse(line);
    if (!record.contains("groundTruth")) continue;
    const nlohmann::json& p = record.at("groundTruth").at("position");
    truth[record.at("time").get<double>()] = {
        p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
  }
  return truth;
}

TEST_F(ReplayEndToEndTest, SimulatedDemoDatasetMeetsTheAccuracyTarget) {
  const std::string folder = path("demo");
  ASSERT_EQ(util::runProgram({SIMULATE_DATASET, folder, "--duration", "30"}), 0);
  const std::map<double, Eigen::Vector3d> truth = readGroundTruth(folder + "/data.jsonl");
  ASSERT_FALSE(truth.empty());
  double distance = 0.0;
  for (auto a = truth.begin(), b = std::next(a); b != truth.end(); ++a, ++b) {
    distance += (b->second - a->second).norm();
  }

  const std::vector<Estimate> outputs = replayFolder(folder);
  // Outputs come at frame times, which are the ground truth's times.
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> reference;
  for (const Estimate& output : outputs) {
    const auto match = truth.find(output.time);
    if (match == truth.end()) continue;
    estimate.push_back(output.position);
    reference.push_back(match->second);
  }
  ASSERT_FALSE(estimate.empty());
  const double error = support::absoluteTrajectoryError(estimate, reference);
  std::printf("%zu outputs, %zu matched to %zu truth poses: ATE %.3f m over %.1f m (%.2f %%)\n",
              outputs.size(),
              estimate.size(),
              truth.size(),
              error,
              distance,
              100.0 * error / distance);
  EXPECT_GT(estimate.size(), truth.size() * 9 / 10);
  EXPECT_LE(error, 0.005 * distance);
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

}  // namespace
