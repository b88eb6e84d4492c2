// The odometry step per stereo frame set of the synthetic world at 640 × 480 with up to 200
// tracks, split into its parts: the whole step (IMU propagation of the samples since the previous
// frame, tracker, visual update), the tracker alone and the IMU-only step; and computeOutput with
// a full pose trail.

#include "codegen/parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/frame_stage.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"

#include "support/simulator.hpp"
#include "support/simulator_frames.hpp"
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

constexpr double kFirstFrameTime = 2.5;  // the device walks from 2 s on
constexpr std::size_t kFrameCount = 60;

// The world, its IMU samples and the images of `kFrameCount` walking frames, rendered once.
struct Recording {
  Recording() {
    sim::SimulatorSettings settings;
    settings.duration = kFirstFrameTime + double(kFrameCount + 1) / settings.frameRate;
    simulator = sim::buildSimulator(settings);
    support::SimulatorFrames frames(*simulator, parameters.tracker, 2);
    while (simulator->frameTime(firstFrame) < kFirstFrameTime) ++firstFrame;
    for (std::size_t k = 0; k < kFrameCount; ++k) images.push_back(frames.render(firstFrame + k));
  }

  Parameters parameters;
  std::unique_ptr<sim::Simulator> simulator;
  std::size_t firstFrame = 0;
  std::vector<std::vector<std::shared_ptr<util::Bitmap>>> images;
};

const Recording& recording() {
  static const Recording instance;
  return instance;
}

// Plays the recording into a fresh back end, one frame (with the IMU samples before it) per
// call, from the start again after the last frame.
class Player {
 public:
  explicit Player(const Recording& recording)
      : recording_(recording), frames_(*recording.simulator, recording.parameters.tracker, 2) {
    restart();
  }

  // The frame set of the next frame and the IMU samples up to it.
  void prepare(std::vector<SyncedSample>& samples) {
    if (nextFrame_ == kFrameCount) restart();
    const std::size_t frame = recording_.firstFrame + nextFrame_;
    const double time = recording_.simulator->frameTime(frame);
    const std::vector<sim::ImuSample>& imu = recording_.simulator->imuSamples();
    samples.clear();
    while (imu.at(nextImu_).time < time) samples.push_back(support::imuStep(imu[nextImu_++]));
    SyncedSample withFrame = support::imuStep(imu.at(nextImu_++));
    auto frameSet = frames_.frameSet(frame, recording_.images[nextFrame_]);
    frameSet->frameIndex = int(nextFrame_++);
    withFrame.frameSet = std::move(frameSet);
    samples.push_back(std::move(withFrame));
  }

  BackEnd& backEnd() { return *backEnd_; }

 private:
  void restart() {
    backEnd_ = createBackEnd(recording_.parameters, nullptr);
    nextFrame_ = 0;
    nextImu_ = 0;
    // Warm the filter up to the first frame.
    std::vector<SyncedSample> samples;
    const double start = recording_.simulator->frameTime(recording_.firstFrame);
    Output output;
    for (const sim::ImuSample& imu : recording_.simulator->imuSamples()) {
      if (imu.time >= start - 0.06) break;
      backEnd_->processSample(support::imuStep(imu), output);
      ++nextImu_;
    }
  }

  const Recording& recording_;
  support::SimulatorFrames frames_;
  std::unique_ptr<BackEnd> backEnd_;
  std::size_t nextFrame_ = 0;
  std::size_t nextImu_ = 0;
};

void BM_StereoFrameStep(benchmark::State& state) {
  Player player(recording());
  std::vector<SyncedSample> samples;
  Output output;
  for (auto _ : state) {
    state.PauseTiming();
    player.prepare(samples);
    state.ResumeTiming();
    for (const SyncedSample& sample : samples) {
      output.init();
      benchmark::DoNotOptimize(player.backEnd().processSample(sample, output));
    }
  }
}
BENCHMARK(BM_StereoFrameStep)->Unit(benchmark::kMillisecond);

void BM_StereoTrackerOnly(benchmark::State& state) {
  const Recording& r = recording();
  support::SimulatorFrames frames(*r.simulator, r.parameters.tracker, 2);
  std::unique_ptr<FrameStage> stage = FrameStage::create(r.parameters, r.parameters.odometry);
  const support::InvalidStateView view;
  TrackerOutput output;
  std::size_t next = 0;
  std::size_t tracks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (next == kFrameCount) {
      stage = FrameStage::create(r.parameters, r.parameters.odometry);
      next = 0;
    }
    auto frameSet = frames.frameSet(r.firstFrame + next, r.images[next]);
    frameSet->frameIndex = int(next++);
    state.ResumeTiming();
    stage->process(view, frameSet, output);
    tracks += output.features.size();
  }
  state.counters["tracks"] = benchmark::Counter(double(tracks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StereoTrackerOnly)->Unit(benchmark::kMillisecond);

void BM_ImuOnlyStep(benchmark::State& state) {
  const Recording& r = recording();
  std::unique_ptr<BackEnd> backEnd = createBackEnd(r.parameters, nullptr);
  const std::vector<sim::ImuSample>& imu = r.simulator->imuSamples();
  std::size_t next = 0;
  Output output;
  for (auto _ : state) {
    if (next == imu.size()) {
      state.PauseTiming();
      backEnd = createBackEnd(r.parameters, nullptr);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(backEnd->processSample(support::imuStep(imu[next++]), output));
  }
}
BENCHMARK(BM_ImuOnlyStep)->Unit(benchmark::kMicrosecond);

// Outputs at a time inside the trail, as the pipeline's triggers ask for them.
void BM_ComputeOutputWithFullTrail(benchmark::State& state) {
  Player player(recording());
  std::vector<SyncedSample> samples;
  Output output;
  for (std::size_t frame = 0; frame < 25; ++frame) {
    player.prepare(samples);
    for (const SyncedSample& sample : samples) player.backEnd().processSample(sample, output);
  }
  if (output.poseTrailSize() < 20) state.SkipWithError("the pose trail is not full");
  double time = 0.0;
  player.backEnd().getTime(time);
  for (auto _ : state) {
    output.init();
    player.backEnd().computeOutput(output, true, time - 0.33);
    benchmark::DoNotOptimize(output.position);
  }
}
BENCHMARK(BM_ComputeOutputWithFullTrail)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace odometry
