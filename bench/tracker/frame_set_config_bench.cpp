#include "api/camera_model_parameters.hpp"
#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// Every allocation of the process, to show that the steady state makes none.
std::atomic<long> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see that the replaced new
// allocates with malloc, and would warn about the free in the matching delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// A frame set of the same layout configured again and again, as every frame after the first:
// the published configuration is reused. Arg: frames (2: a stereo pair; 4: with rectified views).
void BM_AutoConfigureSteadyState(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  api::CameraModelParameters intrinsics;
  intrinsics.focalLengthX = 450.0;
  intrinsics.focalLengthY = 450.0;
  intrinsics.principalPointX = 320.0;
  intrinsics.principalPointY = 240.0;
  const std::shared_ptr<const tracker::Camera> camera =
      tracker::Camera::build(intrinsics, 640, 480);
  std::vector<Eigen::Matrix4d> imuToCameras(count, Eigen::Matrix4d::Identity());
  for (std::size_t i = 1; i < count; i += 2) imuToCameras[i](0, 3) = -0.1;
  const odometry::Parameters parameters;

  tracker::FrameSet frameSet;
  frameSet.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    tracker::Frame& frame = *frameSet.frames[i];
    frame.camera = camera;
    frame.bitmap = util::Bitmap::createOfType(640, 480, 1, util::Bitmap::DataType::UINT8);
    if (i >= 2) {
      frame.rectified = true;
      frame.rectificationSource = static_cast<int>(i - 2);
    }
  }
  tracker::autoConfigure(frameSet, imuToCameras, {}, parameters.tracker);

  const long before = allocations.load();
  for (auto _ : state) {
    tracker::autoConfigure(frameSet, imuToCameras, {}, parameters.tracker);
    benchmark::DoNotOptimize(frameSet.frames[0]->cameraConfig);
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AutoConfigureSteadyState)->Arg(2)->Arg(4);

}  // namespace
