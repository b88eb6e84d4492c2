#include "support/simulator.hpp"
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>

namespace {

// Arg 0: pinhole, 1: Kannala-Brandt 4.
sim::SimulatorSettings settingsFor(const benchmark::State& state) {
  sim::SimulatorSettings settings;
  settings.cameraKind =
      state.range(0) == 0 ? sim::CameraKind::PINHOLE : sim::CameraKind::KANNALA_BRANDT4;
  return settings;
}

// One 640x480 image of the 60 s walk; the frame advances each iteration, so the views (and the
// texture's cache behaviour) vary as in a real sequence.
void BM_SimulatorRenderImage(benchmark::State& state) {
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settingsFor(state));
  std::size_t frame = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(simulator->renderImage(frame, 0));
    frame = (frame + 7) % simulator->frameCount();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatorRenderImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Building the world: the room's texture and mip pyramids, both cameras' ray caches and 60 s of
// IMU samples.
void BM_SimulatorBuild(benchmark::State& state) {
  const sim::SimulatorSettings settings = settingsFor(state);
  for (auto _ : state) benchmark::DoNotOptimize(sim::buildSimulator(settings));
}
BENCHMARK(BM_SimulatorBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
