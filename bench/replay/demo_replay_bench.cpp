// Replays the demo dataset (scripts/demo writes it to output/demo-dataset; QUILLMERE_DEMO_DATASET
// names another folder) through a full session as fast as the session takes it, once, and prints
// one line per figure: the time per frame of the tracker, the duplicate-frame check (which builds
// the first camera's image pyramids for the tracker), the visual update, the propagation and the
// whole step, the CPU time per frame (decoders included) and the decoders' share of it, the
// real-time factor and the peak resident memory. Run it on one core:
//   taskset -c 2 build/bench/replay/demo_replay_bench
// The stage figures come from the labels "tracker", "duplicate check", "visual update" and
// "propagation" of the odometry timing statistics, which the replay collects with the parameter
// `timer`.

#include "api/vio.hpp"
#include "replay/replay.hpp"
#include "util/timing_stats.hpp"

#include "cpu_seconds.hpp"
#include "demo_dataset.hpp"
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The rows of TimingStats::perFrameAverages: label, then its milliseconds per frame.
std::map<std::string, double> perFrameMilliseconds(const util::TimingStats& stats) {
  std::istringstream rows(stats.perFrameAverages());
  std::map<std::string, double> values;
  std::string row;
  std::getline(rows, row);  // the header
  while (std::getline(rows, row)) {
    // The label is right-aligned and may hold blanks; the value follows the last blank.
    const std::size_t split = row.find_last_of(' ');
    const std::size_t start = row.find_first_not_of(' ');
    if (split == std::string::npos || start >= split) continue;
    const std::size_t end = row.find_last_not_of(' ', split);
    values[row.substr(start, end + 1 - start)] = std::stod(row.substr(split + 1));
  }
  return values;
}

void printStage(const std::map<std::string, double>& timings,
                const char* name,
                const char* label,
                benchmark::State& state,
                const char* counter) {
  const auto found = timings.find(label);
  if (found == timings.end()) {
    std::printf("%-28s n/a (no \"%s\" timing label)\n", name, label);
    return;
  }
  std::printf("%-28s %.3f ms\n", name, found->second);
  state.counters[counter] = found->second;
}

// One replay with `configuration`; `preloaded` says that the frames were decoded while the replay
// was built, so the timed run does not decode.
void runDemoReplay(benchmark::State& state, const char* configuration, bool preloaded) {
  const std::string folder = bench::demoDatasetFolder();
  const std::string jsonl = folder + "/data.jsonl";
  if (!std::filesystem::exists(jsonl)) {
    state.SkipWithError(("no dataset at " + folder + ": run scripts/demo first").c_str());
    return;
  }
  const bench::DatasetSpan span = bench::readSpan(jsonl);
  std::atomic<int> outputs{0};
  double wallSeconds = 0.0;
  double replayCpuSeconds = 0.0;
  double childCpuSeconds = 0.0;
  for (auto _ : state) {
    std::unique_ptr<quillmere::Replay> replay =
        quillmere::Replay::builder(folder,
                                   quillmere::Vio::builder().setConfigurationYAML(configuration))
            .build();
    replay->setPlaybackSpeed(-1.0);
    replay->setOutputCallback([&outputs](std::shared_ptr<const quillmere::VioOutput>) {
      outputs.fetch_add(1, std::memory_order_relaxed);
    });
    const auto start = std::chrono::steady_clock::now();
    const double ownCpuAtStart = bench::cpuSeconds(RUSAGE_SELF);
    const double childCpuAtStart = bench::cpuSeconds(RUSAGE_CHILDREN);
    replay->runReplay();
    replay->close();
    wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Destroying the replay waits for decoders that had not reached the end of their video. The
    // decoders started while the replay was built, but their whole CPU time is counted once they
    // are waited for; the probes of the build were waited for before the start.
    replay.reset();
    childCpuSeconds = bench::cpuSeconds(RUSAGE_CHILDREN) - childCpuAtStart;
    replayCpuSeconds = bench::cpuSeconds(RUSAGE_SELF) - ownCpuAtStart + childCpuSeconds;
  }

  std::map<std::string, double> timings;
  if (const std::shared_ptr<util::TimingStats> stats =
          std::atomic_load(&util::odometryTimingStats)) {
    timings = perFrameMilliseconds(*stats);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peakMiB = usage.ru_maxrss / 1024.0;  // ru_maxrss is in KiB on Linux
  const double stepMs = span.frames > 0 ? 1000.0 * wallSeconds / span.frames : 0.0;
  const double realTimeFactor = wallSeconds > 0.0 ? span.seconds / wallSeconds : 0.0;

  std::printf("\n%s: %.1f s of data, %d frames, %d outputs%s\n",
              folder.c_str(),
              span.seconds,
              span.frames,
              outputs.load(),
              preloaded ? ", decoded ahead (not timed)" : "");
  printStage(timings, "tracker per frame", "tracker", state, "trackerMs");
  printStage(timings, "duplicate check per frame", "duplicate check", state, "duplicateCheckMs");
  printStage(timings, "visual update per frame", "visual update", state, "visualUpdateMs");
  printStage(timings, "propagation per frame", "propagation", state, "propagationMs");
  std::printf("%-28s %.3f ms\n", "whole step per frame", stepMs);
  // On a shared machine the wall time above depends on the load; this does much less.
  const double cpuMs = span.frames > 0 ? 1000.0 * replayCpuSeconds / span.frames : 0.0;
  const double decoderCpuMs = span.frames > 0 ? 1000.0 * childCpuSeconds / span.frames : 0.0;
  std::printf("%-28s %.3f ms\n", "CPU per frame, decoders in", cpuMs);
  std::printf("%-28s %.3f ms\n", "of which the decoders", decoderCpuMs);
  std::printf("%-28s %.2f\n", "real-time factor", realTimeFactor);
  std::printf("%-28s %.1f MiB\n", "peak resident memory", peakMiB);
  state.counters["stepMs"] = stepMs;
  state.counters["cpuMs"] = cpuMs;
  state.counters["decoderCpuMs"] = decoderCpuMs;
  state.counters["realTimeFactor"] = realTimeFactor;
  state.counters["peakMiB"] = peakMiB;
  if (outputs.load() == 0) state.SkipWithError("the replay produced no outputs");
}
void BM_DemoReplay(benchmark::State& state) {
  runDemoReplay(state, "timer: true", false);
}
// One whole replay: it takes tens of seconds and its memory peak is what is measured.
BENCHMARK(BM_DemoReplay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same replay with SLAM on its worker thread: per-frame medians and 99th percentiles of every
// timing label, "SLAM handler" being the odometry thread's time in the handler (waits for due
// results included), and the peak memory. Run it on one core as above.
void BM_DemoReplaySlamHandler(benchmark::State& state) {
  const std::string folder = bench::demoDatasetFolder();
  if (!std::filesystem::exists(folder + "/data.jsonl")) {
    state.SkipWithError(("no dataset at " + folder + ": run scripts/demo first").c_str());
    return;
  }
  auto stats = std::make_shared<util::TimingStats>(true);
  for (auto _ : state) {
    std::unique_ptr<quillmere::Replay> replay =
        quillmere::Replay::builder(
            folder, quillmere::Vio::builder().setConfigurationYAML("useSlam: true\ntimer: true\n"))
            .build();
    // Per-frame samples, which the replay's own statistics do not keep.
    std::atomic_store(&util::odometryTimingStats, stats);
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    replay->close();
  }
  // Among the labels, "SLAM handler" is the odometry thread's time in the handler.
  std::printf("\n%s\n", stats->quantileReport({0.5, 0.99}, true).c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-28s %.1f MiB\n", "peak resident memory", usage.ru_maxrss / 1024.0);
}
BENCHMARK(BM_DemoReplaySlamHandler)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same replay with every frame decoded while the replay is built, so that the step and the
// real-time factor leave decoding out. Registered last: its peak memory holds every decoded frame.
void BM_DemoReplayDecodedAhead(benchmark::State& state) {
  runDemoReplay(state, "timer: true\npreloadVideo: true\n", true);
}
BENCHMARK(BM_DemoReplayDecodedAhead)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
