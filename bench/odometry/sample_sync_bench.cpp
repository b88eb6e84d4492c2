#include "codegen/parameters.hpp"
#include "odometry/back_end.hpp"
#include "odometry/odometry_pipeline.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "tracker/frame_set.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Every heap allocation of the process is counted, so a benchmark can show that its timed loop
// allocates nothing.
namespace {
std::atomic<size_t> allocations{0};
}  // namespace

// GCC cannot see that the replacement operator new allocates with malloc, and would warn about the
// free in the matching delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace odometry {
namespace {

constexpr double kFrameRate = 30.0;

// Inline mode with frame sets at 30 Hz and IMU samples at `range(0)` Hz: one iteration adds one IMU
// sample, and a frame set whenever the IMU time passes the next frame time. Frame sets come from a
// small ring that the synchroniser has released before they come round again.
void BM_SampleSyncInlineThroughput(benchmark::State& state) {
  const double imuRate = static_cast<double>(state.range(0));
  OdometryParameters parameters;
  parameters.vioThread = false;
  size_t released = 0;
  const auto sync = buildSampleSync(parameters,
                                    parameters,
                                    parameters,
                                    [&released](SyncedSample& sample,
                                                const std::vector<SampleSync::PoseSample>&,
                                                const std::vector<SampleSync::Trigger>&) {
                                      benchmark::DoNotOptimize(sample.frameSet.get());
                                      ++released;
                                      return true;
                                    });
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
  for (int i = 0; i < 8; ++i) {
    frameSets.push_back(std::make_shared<tracker::FrameSet>());
  }

  long imuIndex = 0;
  long frameIndex = 0;
  ImuSample sample;
  const auto step = [&] {
    sample.time = imuIndex / imuRate;
    sample.accTime = sample.time;
    const double nextFrameTime = (frameIndex + 0.5) / kFrameRate;
    if (nextFrameTime <= sample.time) {
      tracker::FrameSet& frameSet = *frameSets[frameIndex % frameSets.size()];
      frameSet.time = nextFrameTime;
      sync->addFrame(frameSets[frameIndex % frameSets.size()]);
      ++frameIndex;
    }
    sync->addImu(sample);
    ++imuIndex;
  };
  // Warm up: every queue reaches its steady capacity.
  for (int i = 0; i < 10000; ++i) {
    step();
  }
  const size_t allocationsBefore = allocations.load();
  for (auto _ : state) {
    step();
  }
  state.counters["allocations per sample"] = benchmark::Counter(
      static_cast<double>(allocations.load() - allocationsBefore) / state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["released"] = static_cast<double>(released);
}
BENCHMARK(BM_SampleSyncInlineThroughput)->Arg(200)->Arg(1000);

// A back end that answers every frame at once with a tracking output.
class TrivialBackEnd final : public BackEnd {
 public:
  void clearImuBiasCovariance() override {}
  void conditionOnLastPose() override {}
  void setDebugVisualizer(std::shared_ptr<DebugVisualizer>) override {}
  std::string statusText() const override { return ""; }
  int processSample(const SyncedSample& sample, Output& output) override {
    time_ = sample.time;
    if (!sample.frameSet) {
      return 0;
    }
    output.status = 2;
    return 1;
  }
  void addExternalPose(const SampleSync::PoseSample&) override {}
  void computeOutput(Output&, bool, double) override {}
  void setInitialPose(const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  bool getTime(double& time) const override {
    time = time_;
    return true;
  }
  bool startFailed() const override { return false; }
  double getImuToCameraTimeShift() const override { return 0; }
  Eigen::Vector3d getPosition() const override { return Eigen::Vector3d::Zero(); }
  Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
  Eigen::MatrixXd getCovariance() const override { return Eigen::MatrixXd(); }
  int getFirstMapPointIndex() const override { return 0; }
  void getCoordinateTransformerState(Eigen::VectorXd& state,
                                     Eigen::MatrixXd& covariance) const override {
    state.resize(0);
    covariance.resize(0, 0);
  }

 private:
  double time_ = 0;
};

// Time from the addGyro call that completes a frame's IMU step to the output callback, with a
// back end that costs nothing: inline (range(0) = 0) and with the "vio" worker (1), whose idle
// polling sets the latency. IMU at 1 kHz, frames at 30 Hz, pairing lag 1.
void BM_VioPipelineGyroToOutputLatency(benchmark::State& state) {
  const double imuRate = 1000.0;
  Parameters parameters;
  parameters.odometry.vioThread = state.range(0) != 0;
  parameters.odometry.sampleSyncLag = 1;
  std::atomic<long> outputs{0};
  VioPipeline::BackEndFactory factory;
  factory.create = [](const Parameters&) { return std::make_unique<TrivialBackEnd>(); };
  factory.createFrom = [](const Parameters&, std::unique_ptr<BackEnd>&) {
    return std::make_unique<TrivialBackEnd>();
  };
  const auto pipeline = VioPipeline::create(
      parameters,
      [&outputs](const Output&) { outputs.fetch_add(1, std::memory_order_release); },
      factory);

  long imuIndex = 0;
  long frameIndex = 0;
  const auto addPair = [&](long index, bool gyro) {
    const double time = index / imuRate;
    if (gyro) {
      pipeline->addGyro(Eigen::Vector3d::Zero(), time);
    } else {
      pipeline->addAcc(Eigen::Vector3d(0, 0, 9.819), time);
    }
  };
  for (auto _ : state) {
    // The frame lies a quarter step after IMU step `frameStep`, which is released with the frame
    // once the sample after it arrives.
    const long frameStep = static_cast<long>((frameIndex + 1) * imuRate / kFrameRate);
    for (; imuIndex <= frameStep; ++imuIndex) {
      addPair(imuIndex, false);
      addPair(imuIndex, true);
    }
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = (frameStep + 0.25) / imuRate;
    pipeline->addFrameSet(frameSet);
    addPair(imuIndex, false);
    const long before = outputs.load(std::memory_order_acquire);

    const auto start = std::chrono::steady_clock::now();
    addPair(imuIndex, true);
    while (outputs.load(std::memory_order_acquire) == before) {
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    ++imuIndex;
    ++frameIndex;
  }
}
BENCHMARK(BM_VioPipelineGyroToOutputLatency)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace odometry
