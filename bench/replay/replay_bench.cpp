/*
 * Runs the whole replay against a stub session, so the numbers reflect the replay and not the
 * tracking. Both benchmarks write a dataset to a temporary folder, build a new replay from it per
 * iteration and delete the folder at the end. One pulls lines as fast as possible and counts them;
 * the other lets the replay pace itself and records frame arrival times through a sample callback.
 */
#include "replay/input_chain.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/stub_session.hpp"  // tests/replay

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// `seconds` of data: accelerometer and gyroscope at 200 Hz each and a frame of 20 tracked
// features at 30 Hz; the stub session answers every frame at once.
std::string writeDataset(double seconds) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quillmere_bench_XXXXXX";
  const std::string folder = mkdtemp(pattern.data());
  std::ofstream(folder + "/calibration.json") << R"({"cameras":[]})";
  std::ofstream file(folder + "/data.jsonl");
  file << R"({"version":"1.0.0"})"
       << "\n";
  // Built once and shared by the frames, so ids 0 to 19 persist through the dataset as continuous
  // tracks.
  nlohmann::json features = nlohmann::json::array();
  for (int f = 0; f < 20; ++f) features.push_back({{"id", f}, {"point", {10.0 * f, 5.0 * f}}});
  const int imuSteps = static_cast<int>(seconds * 200);
  int frame = 0;
  for (int i = 0; i < imuSteps; ++i) {
    const double time = 100.0 + i / 200.0;
    for (const char* type : {"gyroscope", "accelerometer"}) {
      file << nlohmann::json{{"sensor", {{"type", type}, {"values", {0.1, 0.2, 9.8}}}},
                             {"time", time}}
                  .dump()
           << "\n";
    }
    // A frame is written at the first IMU step at or after its due time and carries that step's
    // time. Frame 1, due at 100.0333, gets 100.035.
    if (time >= 100.0 + frame / 30.0) {
      file << nlohmann::json{{"frames",
                              {{{"cameraInd", 0},
                                {"colorFormat", "none"},
                                {"features", features},
                                {"height", 480},
                                {"width", 640}}}},
                             {"number", frame++},
                             {"time", time}}
                  .dump()
           << "\n";
    }
  }
  return folder;
}

std::unique_ptr<quillmere::Replay> buildReplay(const std::string& folder) {
  quillmere::Replay::Builder builder(std::make_shared<replay::ReplayBuilderData>(
      folder, quillmere::Vio::builder().setConfigurationYAML("useStereo: false")));
  // Has to be set before build(), so that the replay gets the stub. Each call makes a new session
  // with its own log, and nothing carries over between replays.
  replay::replayBuilderData(builder).sessionFactory = [](quillmere::Vio::Builder&) {
    return std::make_unique<replay_test::StubSession>(std::make_shared<replay_test::SessionLog>());
  };
  return builder.build();
}

// Items per second are dataset lines replayed at full speed (-1) into a session that takes no
// time: the replay's own cost per sample (reading, filters, queue, feeding).
void BM_ReplayThroughput(benchmark::State& state) {
  const std::string folder = writeDataset(static_cast<double>(state.range(0)));
  // Accumulates over the iterations, as SetItemsProcessed expects a total.
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<quillmere::Replay> replay = buildReplay(folder);
    replay->setPlaybackSpeed(-1);
    state.ResumeTiming();
    while (replay->replayOneLine()) ++lines;
    state.PauseTiming();
    // Destroyed while the timer is paused; left to the end of the scope, the teardown would be
    // timed.
    replay.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(lines);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReplayThroughput)->Arg(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Real-time playback (speed 1) of 3 s of data: how late each frame reaches the session against
// its schedule, measured from the first frame. Counters in milliseconds.
void BM_ReplayLatenessAtSpeedOne(benchmark::State& state) {
  const std::string folder = writeDataset(3.0);
  std::vector<double> lateness;
  for (auto _ : state) {
    std::unique_ptr<quillmere::Replay> replay = buildReplay(folder);
    std::mutex mutex;
    bool first = true;
    double dataOrigin = 0;
    std::chrono::steady_clock::time_point wallOrigin;
    // The reference cast throws std::bad_cast if the built replay is of another type. The callback
    // goes in before runReplay() so that the first frame is seen.
    dynamic_cast<replay::InternalReplay&>(*replay).setSampleCallback(
        [&](odometry::InputSample& sample, double) {
          if (!sample.frames) return;
          // Taken before the lock, so waiting for the mutex doesn't count as lateness.
          const auto now = std::chrono::steady_clock::now();
          std::lock_guard<std::mutex> lock(mutex);
          if (first) {
            first = false;
            dataOrigin = sample.time;
            wallOrigin = now;
            // The first frame only sets both origins and adds no value: 90 frames give 89.
            return;
          }
          const double wall = std::chrono::duration<double>(now - wallOrigin).count();
          // A frame 0.035 s after the first in data time that arrives 0.036 s after it is 1 ms
          // late; an early one comes out negative.
          lateness.push_back((wall - (sample.time - dataOrigin)) * 1000.0);
        });
    replay->runReplay();
  }
  // The percentile and the maximum below are read by position and need ascending order.
  std::sort(lateness.begin(), lateness.end());
  double sum = 0;
  for (double value : lateness) sum += value;
  state.counters["meanLateMs"] = lateness.empty() ? 0 : sum / lateness.size();
  // The index rounds down: 200 values give 198, and with 100 or fewer it is the last, equal to the
  // maximum.
  state.counters["p99LateMs"] = lateness.empty() ? 0 : lateness[lateness.size() * 99 / 100];
  state.counters["maxLateMs"] = lateness.empty() ? 0 : lateness.back();
  std::filesystem::remove_all(folder);
}
// One iteration, as a paced pass lasts about as long as its data.
BENCHMARK(BM_ReplayLatenessAtSpeedOne)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
