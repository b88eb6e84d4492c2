/*
 * Measures how fast a JSONL recording is turned into input samples. A synthetic dataset goes once
 * to a fresh temporary folder; the timed loop then opens a new reader per iteration and drains it,
 * so opening the file is part of the measured cost. The folder is removed after the last
 * iteration.
 */
#include "codegen/odometry_parameters.hpp"
#include "replay/jsonl_reader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// A recording's mix: per frame-set line (30 per second) about seven accelerometer and seven
// gyroscope lines (200 Hz each), with tracked features on every frame.
std::string writeDataset(int lines) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quillmere_bench_XXXXXX";
  const std::string folder = mkdtemp(pattern.data());
  std::ofstream file(folder + "/data.jsonl");
  // The fixed seed repeats the same values from run to run, which keeps timings comparable.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  file << R"({"version":"1.0.0"})"
       << "\n";
  int frame = 0;
  for (int i = 1; i < lines; ++i) {
    // Steps of 2.5 ms with the sensor type alternating by parity put samples of one type 5 ms
    // apart. A multiple of 15 becomes a frame line instead, so 100000 lines hold 6666 frames.
    const double time = 1000.0 + i * 0.0025;
    if (i % 15 == 0) {
      nlohmann::json features = nlohmann::json::array();
      for (int f = 0; f < 20; ++f) {
        // Ids don't recur between frames: frame 0 has 0 to 19, frame 1 has 20 to 39.
        features.push_back(
            {{"id", frame * 20 + f}, {"point", {value(random) * 300, value(random) * 200}}});
      }
      file << nlohmann::json{{"frames",
                              {{{"cameraInd", 0},
                                {"colorFormat", "gray"},
                                {"features", features},
                                {"height", 480},
                                {"width", 640}}}},
                             {"number", frame++},
                             {"time", time}}
                  .dump()
           << "\n";
    } else {
      file << nlohmann::json{{"sensor",
                              {{"type", i % 2 ? "gyroscope" : "accelerometer"},
                               {"values", {value(random), value(random), 9.81 + value(random)}}}},
                             {"time", time}}
                  .dump()
           << "\n";
    }
  }
  return folder;
}

// Items per second are data.jsonl lines read into samples.
void BM_JsonlReaderParse(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string folder = writeDataset(lines);
  const odometry::OdometryParameters parameters;
  for (auto _ : state) {
    std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(folder, parameters);
    odometry::InputSample sample;
    int read = 0;
    while (input->next(sample)) ++read;
    benchmark::DoNotOptimize(read);
  }
  // The count includes the version line that opens the file.
  state.SetItemsProcessed(state.iterations() * lines);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_JsonlReaderParse)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
