#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/undistorter.hpp"
#include "util/bitmap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>

namespace {

// Applying the built mapping to a grey image of a camera with radial distortion, into a pinhole
// camera of the same size and focal length; the output returns to the pool every frame. Args:
// width, height.
void BM_UndistorterUndistort(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  api::CameraModelParameters parameters;
  parameters.focalLengthX = 0.7 * width;
  parameters.focalLengthY = 0.7 * width;
  parameters.principalPointX = width / 2.0 - 3.0;
  parameters.principalPointY = height / 2.0 + 2.0;
  parameters.distortionCoefficients = {-0.28, 0.07, -0.005};
  const std::shared_ptr<const tracker::Camera> camera =
      tracker::Camera::build(parameters, width, height);
  odometry::TrackerParameters trackerParameters;
  trackerParameters.useRectification = true;
  const auto undistorter = tracker::Undistorter::createFromFocalLength(
      width, height, trackerParameters, static_cast<float>(camera->getFocalLength()));
  const auto image = util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::UINT8);
  cv::RNG(42).fill(image->asMat(), cv::RNG::UNIFORM, 0, 256);
  undistorter->undistort(*image, camera);  // builds the mapping
  for (auto _ : state) {
    const auto undistorted = undistorter->undistort(*image, camera);
    benchmark::DoNotOptimize(undistorted.second->getData());
  }
}
BENCHMARK(BM_UndistorterUndistort)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
