/*
 * Renders key frames of a simulated room once, then times the background reconstruction on that
 * same mapper output. Each pass hands the output over and blocks until the reconstruction is idle,
 * so passes do not overlap. One reconstruction object serves the whole run, so later passes give
 * it key frames it has already received.
 */
#include "codegen/parameters.hpp"
#include "dense-rec/async_reconstruction.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"

#include "support/simulator.hpp"
#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Args: key frames (one every 10 simulator frames along the walk, 640 x 480 at a stride of 5:
// about 12 000 points each), texturing (0 or 1). The time from handing a mapper output to the
// background reconstruction until its mesh is published.
void BM_AsyncReconstructionMeshDelay(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  sim::SimulatorSettings simulation;
  // The walk has to reach frame 10 * (count - 1): 20 key frames need frame 190 and get 11 s, 60
  // need frame 590 and get 31 s.
  simulation.duration = count / 2.0 + 1.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(simulation);
  const auto room = denserec_test::roomScene(simulator->room());
  denserec_test::ViewSettings settings;
  settings.width = simulation.imageWidth;
  settings.height = simulation.imageHeight;
  settings.stride = 5;
  const std::shared_ptr<const quillmere::Camera> camera = api::createCamera(tracker::Camera::build(
      simulator->cameraCalibration(0).modelParameters, settings.width, settings.height));
  std::vector<quillmere::mapping::KeyFrame> keyFrames;
  for (int k = 0; k < count; ++k) {
    const auto frame = static_cast<std::size_t>(10 * k);
    const Eigen::Isometry3d pose(sim::worldFromCamera(*simulator, frame, 0));
    keyFrames.push_back(denserec_test::renderKeyFrame(*room, k + 1, pose, camera, settings));
  }
  const auto output = denserec_test::mapperOutput(keyFrames);

  odometry::Parameters parameters;
  parameters.slam.recEnabled = true;
  parameters.slam.recTexturize = state.range(1) != 0;
  const auto reconstruction = denserec::AsyncReconstruction::create(parameters.slam);
  for (auto _ : state) {
    denserec::handleMapperOutput(*reconstruction, parameters.slam, output);
    reconstruction->waitUntilIdle();
  }
  state.counters["faces"] = static_cast<double>(reconstruction->getMesh()->faces.size());
}
// Wall time is used because the work happens on another thread, which the calling thread's CPU
// time would miss.
BENCHMARK(BM_AsyncReconstructionMeshDelay)
    ->ArgsProduct({{20, 60}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
