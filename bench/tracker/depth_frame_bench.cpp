#include "api/camera_model_parameters.hpp"
#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/point_cloud.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

namespace {

// The point cloud of a 640 x 480 raw depth image of a sloping floor-to-wall scene, every fifth
// pixel both ways (the default stride), recomputed for a new depth picture each time. Arg: with
// normals (1) or without (0).
void BM_DepthFramePointCloud(benchmark::State& state) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 480;
  api::CameraModelParameters intrinsics;
  intrinsics.focalLengthX = 450.0;
  intrinsics.focalLengthY = 450.0;
  intrinsics.principalPointX = 320.0;
  intrinsics.principalPointY = 240.0;
  const std::shared_ptr<const tracker::Camera> camera =
      tracker::Camera::build(intrinsics, kWidth, kHeight);
  std::shared_ptr<util::Bitmap> depth =
      util::Bitmap::createOfType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT16);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Millimetres: 1.5 m at the top growing to 3.9 m at the bottom right.
      depth->asMat().at<uint16_t>(y, x) = static_cast<uint16_t>(1500 + 4 * y + x);
    }
  }
  odometry::Parameters parameters;
  parameters.tracker.pointCloudNormalsEnabled = state.range(0) != 0;
  const auto frame = tracker::DepthFrame::create(parameters);
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  std::size_t points = 0;
  for (auto _ : state) {
    frame->setup(kWidth, kHeight, true, camera, camera, &identity, nullptr, 0.001);
    frame->setDepthBitmap(depth, nullptr);
    points = frame->getPointCloud().points.size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_DepthFramePointCloud)
    ->ArgName("normals")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
