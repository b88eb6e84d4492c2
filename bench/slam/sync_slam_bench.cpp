// One SLAM step per key frame on the box world walked lap after lap, with random per-point
// descriptors and no limit on the map's size, once the map holds 50, 200 and 1000 key frames. The
// step's parts are timed by label (wall time); the step's median and 90th percentile are given in
// wall and thread CPU time (the CPU time holds on a loaded machine); the process's memory is
// reported with each size, with the step's minor page faults (memory the allocator handed back to
// the system and took again), and a hash of the map after the timed steps (every key-frame pose,
// link weight and map point), which tells whether a change left the results bit-identical.
// Under `valgrind --tool=callgrind --instr-atstart=no` only the timed steps are counted.

#include "codegen/slam_parameters.hpp"
#include "slam/engine/sync_slam.hpp"
#include "slam/map.hpp"
#include "util/thread.hpp"
#include "util/timing_stats.hpp"

#include "engine_walk.hpp"
#include "support/bit_hash.hpp"
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <sys/resource.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

long threadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile90(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() * 9 / 10];
}

// A line of /proc/self/status in megabytes, e.g. "VmRSS" or "VmHWM".
double statusMegabytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0.0;
}

std::uint64_t mapHash(const slam::Map& map) {
  support::BitHash hash;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    hash.addInt(id);
    hash.addDoubles(keyFrame.pose.position.data(), 3);
    hash.addDoubles(keyFrame.pose.orientation.coeffs().data(), 4);
    for (const auto& [otherId, link] : map.keyFrameLinks(id)) {
      hash.addInt(otherId);
      hash.addDoubles(&link.weight, 1);
    }
  }
  for (const auto& [id, mapPoint] : map.mapPoints()) {
    hash.addInt(id);
    hash.addDoubles(mapPoint.position.data(), 3);
  }
  return hash.value();
}

void BM_SyncSlamStep(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto keyFrames = static_cast<std::size_t>(state.range(0));
  engine_test::EngineWalk walk;
  walk.parameters.slam.maxMapSize = 0;
  auto pipeline = slam::SyncSlam::create(walk.parameters.whole, walk.input(0), nullptr, nullptr);
  slam::Slam::Result result;
  int frame = 0;
  while (pipeline->map().keyFrameCount() < keyFrames) {
    pipeline->process(walk.input(frame), result);
    frame += walk.frameStep;
  }
  const auto stats = std::make_shared<util::TimingStats>(true);
  std::atomic_store(&util::slamTimingStats, stats);
  std::vector<double> wall;
  std::vector<double> cpu;
  const long faultsBefore = threadMinorFaults();
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : state) {
    const slam::Slam::Input input = walk.input(frame);
    frame += walk.frameStep;
    const double cpuStart = 1e3 * util::threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    pipeline->process(input, result);
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    cpu.push_back(1e3 * util::threadCpuSeconds() - cpuStart);
    state.SetIterationTime(wall.back() / 1000.0);
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  const double faultsPerStep =
      static_cast<double>(threadMinorFaults() - faultsBefore) / static_cast<double>(wall.size());
  std::atomic_store(&util::slamTimingStats, std::shared_ptr<util::TimingStats>());
  state.counters["median_ms"] = median(wall);
  state.counters["p90_ms"] = percentile90(wall);
  state.counters["cpu_median_ms"] = median(cpu);
  state.counters["cpu_p90_ms"] = percentile90(cpu);
  state.counters["key_frames"] = static_cast<double>(pipeline->map().keyFrameCount());
  state.counters["map_points"] = static_cast<double>(pipeline->map().mapPointCount());
  state.counters["minor_faults"] = faultsPerStep;
  state.counters["rss_MB"] = statusMegabytes("VmRSS");
  state.counters["peak_rss_MB"] = statusMegabytes("VmHWM");
  std::printf("%zu key frames, map hash %016llx\n%s\n%s\n",
              keyFrames,
              static_cast<unsigned long long>(mapHash(pipeline->map())),
              stats->quantileReport({0.5, 0.9}, false).c_str(),
              stats->perCallAverages().c_str());
}
BENCHMARK(BM_SyncSlamStep)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
