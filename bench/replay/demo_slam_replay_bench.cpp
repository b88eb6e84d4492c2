// What the demo's SLAM replay costs against the odometry alone, on the demo dataset (see
// demo_dataset.hpp; a FOLDER argument names another). Replays it as fast as the session takes it,
// one replay after the other in this process: the odometry alone; SLAM with the hall tour's local
// bundle adjustment and the dense mesh; the demo's SLAM without the mesh; and as the demo runs it
// (SLAM without local bundle adjustment, the dense mesh, the map and the mesh saved, a mapper
// callback). Prints per replay the real-time factor, the wall and CPU seconds (decoders included)
// and both as multiples of the odometry alone's, and the CPU seconds' split between the video
// decoders, the SLAM worker's steps, the mesher and the rest (the odometry and the session); per
// key-frame candidate the SLAM worker's wall time for its step and its own CPU time for it (medians
// and means); per frame the odometry thread's wait for SLAM results. Then the step's labels and the
// mesher's for the demo's replay. The real-time factor is what the demo gets from the cores the
// program may use; give it four:
//   taskset -c 0-3 build/bench/replay/demo_slam_replay_bench [--demo-only] [--set KEY=VALUE ...]
//                                                            [FOLDER]
// Wall figures follow the machine's load (printed before and after each replay); the CPU figures
// much less. --set gives the SLAM replays a setting over the demo's (repeatable), to weigh what
// the demo should run; --demo-only replays only the odometry alone and the demo's setup.

#include "api/vio.hpp"
#include "replay/replay.hpp"
#include "util/timing_stats.hpp"

#include "cpu_seconds.hpp"
#include "demo_dataset.hpp"
#include "support/setting_argument.hpp"
#include "support/simulator_hall_tour.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: demo_slam_replay_bench [--demo-only] [--set KEY=VALUE ...] [FOLDER]\n"
    "  Replays FOLDER (the demo dataset) as the odometry alone, SLAM and mesh with local bundle\n"
    "  adjustment, the demo's SLAM without the mesh, and as the demo runs it; prints their\n"
    "  real-time factors and CPU seconds against the odometry alone's. --demo-only replays\n"
    "  only the first and the last. --set gives the SLAM replays KEY with VALUE over the demo's\n"
    "  settings (repeatable).\n";

struct Options {
  std::string folder = bench::demoDatasetFolder();
  bool demoOnly = false;
  std::string settings;  // YAML lines added to the SLAM replays' configuration
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--demo-only") {
      options.demoOnly = true;
    } else if (word == "--set") {
      if (i + 1 >= argc) throw std::runtime_error("--set needs KEY=VALUE");
      const auto [key, setting] = support::splitSetting(argv[++i]);
      options.settings += key + ": " + setting + "\n";
    } else if (word == "-h" || word == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (word.rfind("--", 0) == 0) {
      throw std::runtime_error("unknown argument \"" + word + "\"");
    } else {
      options.folder = word;
    }
  }
  return options;
}

// What scripts/demo.py changes in the hall tour's settings: no local bundle adjustment, which
// made SLAM cost several times the odometry for a few centimetres, and faces textured from their
// best view alone, which cut the mesher's CPU by about a third.
constexpr const char* kDemoSlamSettings = "localBAEnabled: false\n";
constexpr const char* kDemoMeshSettings = "recTexMultiband: false\n";

// The labels the SLAM worker records per step, wall and own CPU time.
constexpr const char* kStepLabel = "SLAM step";
constexpr const char* kStepCpuLabel = "SLAM step CPU";
// The mesher's own CPU time per reconstruction.
constexpr const char* kMeshCpuLabel = "reconstruction CPU";
// The odometry thread's blocking on a due SLAM result.
constexpr const char* kWaitLabel = "SLAM result wait";
// Where TimingStats' reports end a row's label.
constexpr std::size_t kLabelWidth = 30;

struct LabelFigures {
  double count = 0.0;
  double mean = NAN;
  double median = NAN;
  double p90 = NAN;
};

// Count and mean from TimingStats::perCallAverages, median and 90th percentile from its per-call
// quantile report; both put the label in the first 30 characters of a row.
std::map<std::string, LabelFigures> labelFigures(const util::TimingStats& stats) {
  const auto label = [](const std::string& row) {
    const std::string head = row.substr(0, std::min(row.size(), kLabelWidth));
    const std::size_t start = head.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : head.substr(start);
  };
  std::map<std::string, LabelFigures> figures;
  std::istringstream averages(stats.perCallAverages());
  std::string row;
  std::getline(averages, row);  // the header
  while (std::getline(averages, row)) {
    double mean = 0.0;
    double sum = 0.0;
    double count = 0.0;
    if (row.size() > kLabelWidth &&
        std::sscanf(row.c_str() + kLabelWidth, "%lf = %lf / %lf", &mean, &sum, &count) == 3) {
      figures[label(row)].mean = mean;
      figures[label(row)].count = count;
    }
  }
  std::istringstream quantiles(stats.quantileReport({0.5, 0.9}, false));
  std::getline(quantiles, row);
  std::string current;
  int quantile = 0;
  while (std::getline(quantiles, row)) {
    const std::size_t mark = row.find("%:");
    if (mark == std::string::npos) {
      current = label(row);
      quantile = 0;
      continue;
    }
    const double value = std::strtod(row.c_str() + mark + 2, nullptr);
    (quantile++ == 0 ? figures[current].median : figures[current].p90) = value;
  }
  return figures;
}

// The seconds that the calls of `label` took in all; 0 without calls.
double totalSeconds(const std::map<std::string, LabelFigures>& table, const char* label) {
  const auto found = table.find(label);
  return found == table.end() ? 0.0 : 1e-3 * found->second.count * found->second.mean;
}

double loadAverage() {
  double load = NAN;
  getloadavg(&load, 1);
  return load;
}

struct Replayed {
  double wallSeconds = 0.0;
  double cpuSeconds = 0.0;  // this process's and its decoders'
  double decoderCpuSeconds = 0.0;
  double loadBefore = NAN;
  double loadAfter = NAN;
  int outputs = 0;
  std::map<std::string, LabelFigures> slam;
  std::map<std::string, LabelFigures> mesh;
  double waitPerFrameMs = NAN;
};

Replayed replay(const std::string& folder, const std::string& configuration, bool mapperCallback) {
  Replayed r;
  std::atomic<int> outputs{0};
  quillmere::Vio::Builder session = quillmere::Vio::builder().setConfigurationYAML(configuration);
  // The demo's mapper callback takes what the mapper delivers and looks at it later.
  if (mapperCallback) session.setMapperCallback([](auto) {});
  std::unique_ptr<quillmere::Replay> replayer =
      quillmere::Replay::builder(folder, std::move(session)).build();
  // Quantiles, which the replay's own statistics do not keep.
  const auto slamStats = std::make_shared<util::TimingStats>(true);
  const auto odometryStats = std::make_shared<util::TimingStats>(false);
  std::atomic_store(&util::slamTimingStats, slamStats);
  std::atomic_store(&util::odometryTimingStats, odometryStats);
  const auto meshStats = std::make_shared<util::TimingStats>(true);
  std::atomic_store(&util::denseReconstructionTimingStats, meshStats);
  replayer->setPlaybackSpeed(-1.0);
  replayer->setOutputCallback([&outputs](std::shared_ptr<const quillmere::VioOutput>) {
    outputs.fetch_add(1, std::memory_order_relaxed);
  });
  r.loadBefore = loadAverage();
  const double decodersAtStart = bench::cpuSeconds(RUSAGE_CHILDREN);
  const double cpuAtStart = bench::cpuSeconds(RUSAGE_SELF) + decodersAtStart;
  const auto start = std::chrono::steady_clock::now();
  replayer->runReplay();
  replayer->close();
  // Destroying the replay saves the map and the mesh and waits for the decoders.
  replayer.reset();
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.decoderCpuSeconds = bench::cpuSeconds(RUSAGE_CHILDREN) - decodersAtStart;
  r.cpuSeconds =
      bench::cpuSeconds(RUSAGE_SELF) + decodersAtStart + r.decoderCpuSeconds - cpuAtStart;
  r.loadAfter = loadAverage();
  r.outputs = outputs.load();
  r.slam = labelFigures(*slamStats);
  r.mesh = labelFigures(*meshStats);
  std::istringstream perFrame(odometryStats->perFrameAverages());
  std::string row;
  while (std::getline(perFrame, row)) {
    const std::size_t at = row.find(kWaitLabel);
    if (at != std::string::npos) r.waitPerFrameMs = std::strtod(row.c_str() + at + 16, nullptr);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo_slam_replay_bench: %s\n%s", error.what(), kUsage);
    return 2;
  }
  const std::string& folder = options.folder;
  if (!std::filesystem::exists(folder + "/data.jsonl")) {
    std::fprintf(stderr, "no dataset at %s: run scripts/demo first\n", folder.c_str());
    return 1;
  }
  const bench::DatasetSpan span = bench::readSpan(folder + "/data.jsonl");
  const std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                        ("demo_slam_replay_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  // The hall tour's SLAM and mesh settings; scripts/demo.py gives the simulated hall these with
  // its own changes (kDemoSlamSettings, kDemoMeshSettings).
  const std::string slam = "timer: true\nuseSlam: true\nprintLoopClosureStats: true\n" +
                           sim::hallTourSlamSettings() +
                           "mapSavePath: " + (scratch / "demo-map.bin").string() + "\n";
  const std::string mesh = sim::hallTourMeshSettings((scratch / "mesh" / "demo.obj").string());
  const std::string demoSlam = slam + kDemoSlamSettings;
  const std::string demoMesh = mesh + kDemoMeshSettings;
  const std::string& extra = options.settings;
  struct Run {
    const char* name;
    std::string configuration;
    bool slam;
  };
  // Later keys override earlier ones.
  const Run runs[] = {
      {"odometry alone", "timer: true\n", false},
      {"SLAM and mesh, local BA", slam + mesh + extra, true},
      {"the demo's SLAM, no mesh", demoSlam + extra, true},
      {"the demo's: SLAM and mesh", demoSlam + demoMesh + extra, true},
  };
  std::printf("%s: %.1f s of data, %d frames\n", folder.c_str(), span.seconds, span.frames);
  if (!options.settings.empty()) {
    std::printf("added to the SLAM replays' configuration:\n%s", options.settings.c_str());
  }
  std::printf("%-34s %6s %8s %8s %6s %6s %6s | %-25s %-25s %8s\n",
              "replay",
              "RTF",
              "wall s",
              "CPU s",
              "wall x",
              "CPU x",
              "load",
              "per candidate: step ms",
              "step CPU ms",
              "wait ms");
  std::printf("%-34s %6s %8s %8s %6s %6s %6s | %-25s %-25s %8s\n",
              "",
              "",
              "",
              "",
              "",
              "",
              "",
              "  (n, median, mean)",
              "  (median, mean)",
              "per frame");
  std::fflush(stdout);
  double aloneWall = NAN;
  double aloneCpu = NAN;
  Replayed demo;
  try {
    for (const Run& run : runs) {
      if (options.demoOnly && &run != &runs[0] && &run != &runs[std::size(runs) - 1]) continue;
      const Replayed r = replay(folder, run.configuration, run.slam);
      if (!run.slam) {
        aloneWall = r.wallSeconds;
        aloneCpu = r.cpuSeconds;
      }
      std::printf("%-34s %6.2f %8.1f %8.1f %6.2f %6.2f %6.0f",
                  run.name,
                  span.seconds / r.wallSeconds,
                  r.wallSeconds,
                  r.cpuSeconds,
                  r.wallSeconds / aloneWall,
                  r.cpuSeconds / aloneCpu,
                  0.5 * (r.loadBefore + r.loadAfter));
      if (run.slam) {
        const auto figure = [&](const char* label) {
          const auto found = r.slam.find(label);
          return found == r.slam.end() ? LabelFigures() : found->second;
        };
        const LabelFigures step = figure(kStepLabel);
        const LabelFigures cpu = figure(kStepCpuLabel);
        std::printf(" | %5.0f %8.1f %8.1f         %8.1f %8.1f         %8.2f",
                    step.count,
                    step.median,
                    step.mean,
                    cpu.median,
                    cpu.mean,
                    r.waitPerFrameMs);
      }
      std::printf("%s\n", r.outputs == 0 ? "  NO OUTPUTS" : "");
      // Where the CPU time went: the odometry's part is what the other parts leave.
      const double slamCpu = totalSeconds(r.slam, kStepCpuLabel);
      const double meshCpu = totalSeconds(r.mesh, kMeshCpuLabel);
      std::printf(
          "  CPU s: decoders %.1f, SLAM worker %.1f, mesher %.1f, odometry and the rest %.1f\n",
          r.decoderCpuSeconds,
          slamCpu,
          meshCpu,
          r.cpuSeconds - r.decoderCpuSeconds - slamCpu - meshCpu);
      std::fflush(stdout);
      demo = r;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "replay failed: %s\n", error.what());
    std::filesystem::remove_all(scratch);
    return 1;
  }
  std::filesystem::remove_all(scratch);

  std::printf("\nthe demo's SLAM step per candidate, wall ms (of the worker's thread):\n");
  std::printf("%-30s %8s %8s %8s %8s\n", "label", "calls", "median", "p90", "mean");
  const auto printTable = [](const std::map<std::string, LabelFigures>& table) {
    for (const auto& [label, f] : table) {
      std::printf(
          "%-30s %8.0f %8.2f %8.2f %8.2f\n", label.c_str(), f.count, f.median, f.p90, f.mean);
    }
  };
  printTable(demo.slam);
  if (demo.mesh.count(kMeshCpuLabel) > 0) {
    std::printf("\nthe demo's mesh reconstructions, wall ms (CPU: %.1f s in all):\n",
                totalSeconds(demo.mesh, kMeshCpuLabel));
    std::printf("%-30s %8s %8s %8s %8s\n", "label", "calls", "median", "p90", "mean");
    printTable(demo.mesh);
  }
  return 0;
}
