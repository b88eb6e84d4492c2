#include "codegen/parameters.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/sync_reconstruction.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <vector>

namespace {

using denserec::QueuedKeyFrame;

// Key frames of 160 x 125 pixels, 20 000 points each, inside an 8 x 7 x 3 m room, taken along two
// laps of an ellipse while the camera turns toward the walls.
std::vector<QueuedKeyFrame> roomKeyFrames(int count) {
  const Eigen::AlignedBox3d box(Eigen::Vector3d(-4.0, -3.5, 0.0), Eigen::Vector3d(4.0, 3.5, 3.0));
  const auto room = denserec_test::roomScene(box);
  denserec_test::ViewSettings settings;
  settings.width = 160;
  settings.height = 125;
  const auto camera = denserec_test::pinholeCamera(settings);
  std::vector<QueuedKeyFrame> queue;
  for (int k = 0; k < count; ++k) {
    const double along = 4.0 * M_PI * k / count;
    const Eigen::Vector3d position(1.5 * std::cos(along), 1.2 * std::sin(along), 1.4);
    const double heading = along + 1.3 * std::sin(3.0 * along);
    const Eigen::Vector3d target =
        position + Eigen::Vector3d(std::cos(heading), std::sin(heading), -0.2 * std::cos(along));
    const Eigen::Isometry3d pose =
        denserec_test::lookAt(position, target, Eigen::Vector3d::UnitZ());
    queue.push_back({denserec_test::renderKeyFrame(*room, k + 1, pose, camera, settings), nullptr});
  }
  return queue;
}

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

// Args: key frames, texturing (0 or 1). One process call rebuilds the whole mesh.
void BM_SyncReconstructionProcess(benchmark::State& state) {
  const std::vector<QueuedKeyFrame> queue = roomKeyFrames(static_cast<int>(state.range(0)));
  odometry::Parameters parameters;
  parameters.slam.recTexturize = state.range(1) != 0;
  const auto reconstruction = denserec::SyncReconstruction::create(parameters.slam);
  denserec::Mesh mesh;
  // The background reconstruction rebuilds the map again and again with one object: measure that
  // steady state, not the first call's growth of every table.
  reconstruction->process(queue, mesh);
  for (auto _ : state) {
    reconstruction->process(queue, mesh);
    benchmark::DoNotOptimize(mesh.faces.data());
  }
  // Inverted rate: seconds per iteration times 1000 per key frame.
  state.counters["msPerKeyFrame"] = benchmark::Counter(
      static_cast<double>(state.range(0)) / 1e3,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["faces"] = static_cast<double>(mesh.faces.size());
  state.counters["peakMiB"] = peakResidentMiB();
}
BENCHMARK(BM_SyncReconstructionProcess)
    ->ArgsProduct({{10, 50, 200}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
