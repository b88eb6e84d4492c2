// The SLAM step on the hall tour, run inline on the odometry's thread so that every label's time
// is that thread's own: per-label averages per call (wall time; pin the program to two cores, one
// for this thread and one for the renderer, and keep the machine quiet), the thread's CPU time,
// the trajectory error of the outputs and a hash of every output position, which tells whether a
// change left the results bit-identical.
//
//   slam_hall_tour_steps_bench [SEED (1)] [SECONDS (60)]

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "slam/slam.hpp"
#include "util/thread.hpp"
#include "util/timing_stats.hpp"

#include "support/bit_hash.hpp"
#include "support/odometry_run.hpp"
#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

// The images are rendered on one pool thread, the rest runs on the calling thread.
constexpr int kRenderThreads = 1;

std::uint64_t positionsHash(const support::OdometryRun& run) {
  support::BitHash hash;
  for (const support::RunOutput& output : run.outputs) hash.addDoubles(output.position.data(), 3);
  return hash.value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 60.0;
  const std::unique_ptr<sim::Simulator> tour =
      sim::buildSimulator(sim::hallTourSettings(seed, seconds));

  odometry::Parameters parameters;
  ParameterStore store;
  std::istringstream settings(sim::hallTourSlamSettings());
  store.loadYaml(settings);
  odometry::loadParameters(parameters, store);
  parameters.slam.useSlam = true;
  parameters.slam.slamThread = false;

  const auto stats = std::make_shared<util::TimingStats>(true);
  std::atomic_store(&util::slamTimingStats, stats);
  support::RunHooks hooks;
  hooks.slamFactory = [](const odometry::Parameters& p) { return slam::Slam::create(p, nullptr); };
  const double cpuStart = util::threadCpuSeconds();
  const support::OdometryRun run =
      support::runOdometry(*tour, parameters, 2, kRenderThreads, hooks);
  const double cpu = util::threadCpuSeconds() - cpuStart;
  std::atomic_store(&util::slamTimingStats, std::shared_ptr<util::TimingStats>());
  std::printf(
      "seed %llu, %.0f s: ATE %.4f m over %.1f m; odometry thread CPU %.1f s; outputs "
      "hash %016llx\n%s\n",
      static_cast<unsigned long long>(seed),
      seconds,
      run.trajectoryError ? *run.trajectoryError : -1.0,
      run.pathLength,
      cpu,
      static_cast<unsigned long long>(positionsHash(run)),
      stats->perCallAverages().c_str());
  return run.trajectoryError ? 0 : 1;
}
