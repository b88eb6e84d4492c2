#include "api/mono_feature.hpp"
#include "codegen/odometry_parameters.hpp"
#include "recorder/recorder.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// An output whose serialisation tells the benchmark that the writer has reached it: every line
// posted before it is in the file.
class BarrierOutput final : public quillmere::VioOutput {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override { return {}; }

  std::string asJson() const override {
    reached.set_value();
    return "{\"time\":0.0}";
  }

  mutable std::promise<void> reached;
};

void waitForWriter(recorder::Recorder& recorder) {
  auto barrier = std::make_shared<BarrierOutput>();
  std::future<void> reached = barrier->reached.get_future();
  recorder.recordOutput(barrier);
  reached.wait();
}

// A recorder in a fresh temporary folder, removed with it.
struct Recording {
  Recording() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/quillmere_bench_XXXXXX";
    folder = mkdtemp(pattern.data());
    odometry::OdometryParameters parameters;
    parameters.useBinaryRecorder = true;
    recorder = recorder::Recorder::create(folder, parameters);
  }

  ~Recording() {
    recorder.reset();
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  std::unique_ptr<recorder::Recorder> recorder;
};

std::vector<quillmere::Vector3d> imuSamples() {
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<quillmere::Vector3d> samples(1024);
  for (auto& sample : samples) sample = {noise(random), noise(random), 9.81 + noise(random)};
  return samples;
}

// What an IMU input costs its caller: the copy into a task and the post, with the writer busy on
// the lines before.
void BM_RecorderCallerTimePerImuSample(benchmark::State& state) {
  Recording recording;
  const std::vector<quillmere::Vector3d> samples = imuSamples();
  size_t i = 0;
  for (auto _ : state) {
    recording.recorder->recordAccelerometer(samples[i % samples.size()], 1e-3 * i);
    ++i;
  }
  waitForWriter(*recording.recorder);
}
BENCHMARK(BM_RecorderCallerTimePerImuSample)->UseRealTime();

// Lines written per second, from the first post to the last line in the file, for IMU samples
// and for 50-feature frame lines.
void BM_RecorderImuLines(benchmark::State& state) {
  Recording recording;
  const std::vector<quillmere::Vector3d> samples = imuSamples();
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      recording.recorder->recordGyroscope(samples[i % samples.size()], 1e-3 * i);
    }
    waitForWriter(*recording.recorder);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecorderImuLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RecorderFeatureFrameLines(benchmark::State& state) {
  Recording recording;
  std::vector<quillmere::MonoFeature> features(50);
  for (int i = 0; i < 50; ++i) features[i] = {i, 10.5f * i, 300.25f - i};
  constexpr int kBatch = 2000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      recording.recorder->recordMonoFeatures(640, 480, features.data(), features.size(), i / 30.0);
    }
    waitForWriter(*recording.recorder);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecorderFeatureFrameLines)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
