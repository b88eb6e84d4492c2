#include "api/output_processor.hpp"
#include "codegen/parameters.hpp"
#include "slam/map.hpp"
#include "slam/mapper/mapper.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// A mapper that has recorded `count` key frames of one stereo frame set (64 x 48 images) at
// distinct poses, with no user mapper callback: outputs complete at once.
struct BenchMapper {
  odometry::Parameters parameters;
  std::unique_ptr<api::OutputProcessor> processor = api::createOutputProcessor(4, 4, false, true);
  std::unique_ptr<slam::Map> map = slam::Map::create();
  std::unique_ptr<slam::Mapper> mapper;

  explicit BenchMapper(std::int32_t count) {
    api::CameraModelParameters model;
    model.focalLengthX = model.focalLengthY = 50.0;
    model.principalPointX = 32.0;
    model.principalPointY = 24.0;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(model, 64, 48);
    tracker::FrameSet frameSet;
    frameSet.resize(2);
    frameSet.reset(0, std::make_shared<const tracker::FrameSetConfig>(), 0.0);
    for (int i = 0; i < 2; ++i) {
      tracker::Frame& frame = *frameSet.frames[i];
      frame.camera = camera;
      frame.bitmap = util::Bitmap::createZeroed(64, 48, quillmere::ColorFormat::GRAY);
    }
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second(0, 3) = -0.1;
    tracker::autoConfigure(frameSet,
                           {Eigen::Matrix4d::Identity(), second},
                           std::vector<tracker::RollingShutter>(2),
                           parameters.tracker);
    mapper = slam::Mapper::create(*processor, nullptr, frameSet);
    for (std::int32_t id = 1; id <= count; ++id) {
      slam::KeyFrame& keyFrame = map->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.pose.position = Eigen::Vector3d(id, 0, 0);
      mapper->addKeyFrame(keyFrame, frameSet);
    }
    mapper->updateKeyFramePoses(*map);
    // The first output carries the images; the next drops them.
    mapper->produceOutput(false);
    mapper->produceOutput(false);
  }
};

// Arg: key frames in the map.
void BM_MapperProduceOutput(benchmark::State& state) {
  BenchMapper bench(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) bench.mapper->produceOutput(false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapperProduceOutput)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Args: key frames in the map, key frames moved per step (spread over the map).
void BM_MapperUpdateKeyFramePoses(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  const auto moved = static_cast<std::int32_t>(state.range(1));
  BenchMapper bench(count);
  double offset = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    offset += 1.0;
    for (std::int32_t i = 0; i < moved; ++i) {
      bench.map->keyFrame(1 + i * (count / moved), false).pose.position.y() = offset;
    }
    state.ResumeTiming();
    bench.mapper->updateKeyFramePoses(*bench.map);
  }
}
BENCHMARK(BM_MapperUpdateKeyFramePoses)->Args({1000, 10})->Unit(benchmark::kMicrosecond);

}  // namespace
