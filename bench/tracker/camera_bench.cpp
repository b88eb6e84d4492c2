#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// A power of two, so that the index wraps with a mask.
constexpr size_t kSampleCount = 4096;

// Arg 0: pinhole, 1: pinhole with radial k1, k2, k3, 2: Kannala-Brandt 4 (a wide-angle lens
// seen through a 140 degree field, as the engine builds it by default).
std::unique_ptr<tracker::Camera> buildCamera(int kind) {
  api::CameraModelParameters parameters;
  parameters.fieldOfViewDegrees = 140.0f;
  parameters.principalPointX = 319.5;
  parameters.principalPointY = 239.5;
  if (kind == 2) {
    parameters.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
    parameters.focalLengthX = 285.0;
    parameters.focalLengthY = 286.0;
    parameters.distortionCoefficients = {-0.0067, 0.041, -0.038, 0.0061};
  } else {
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    parameters.focalLengthX = 450.0;
    parameters.focalLengthY = 451.0;
    if (kind == 1) {
      parameters.distortionCoefficients = {-0.28, 0.07, -0.005};
    }
  }
  return tracker::Camera::build(parameters, kWidth, kHeight);
}

// Seeded pixels all over the image that the camera accepts, and their rays.
void samples(const tracker::Camera& camera,
             std::vector<Eigen::Vector2d>& pixels,
             std::vector<Eigen::Vector3d>& rays) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> x(0.0, kWidth - 1.0);
  std::uniform_real_distribution<double> y(0.0, kHeight - 1.0);
  while (pixels.size() < kSampleCount) {
    const Eigen::Vector2d pixel(x(random), y(random));
    Eigen::Vector3d ray;
    if (camera.pixelToRay(pixel, ray)) {
      pixels.push_back(pixel);
      rays.push_back(ray);
    }
  }
}

void BM_CameraPixelToRay(benchmark::State& state) {
  const std::unique_ptr<tracker::Camera> camera = buildCamera(static_cast<int>(state.range(0)));
  std::vector<Eigen::Vector2d> pixels;
  std::vector<Eigen::Vector3d> rays;
  samples(*camera, pixels, rays);
  size_t i = 0;
  Eigen::Vector3d ray;
  for (auto _ : state) {
    benchmark::DoNotOptimize(camera->pixelToRay(pixels[i], ray));
    benchmark::DoNotOptimize(ray);
    i = (i + 1) & (kSampleCount - 1);
  }
}
BENCHMARK(BM_CameraPixelToRay)->ArgName("model")->Arg(0)->Arg(1)->Arg(2);

// Arg 1 (jacobian): 0 pixel only, 1 with the 2x3 jacobian.
void BM_CameraRayToPixel(benchmark::State& state) {
  const std::unique_ptr<tracker::Camera> camera = buildCamera(static_cast<int>(state.range(0)));
  const bool withJacobian = state.range(1) != 0;
  std::vector<Eigen::Vector2d> pixels;
  std::vector<Eigen::Vector3d> rays;
  samples(*camera, pixels, rays);
  size_t i = 0;
  Eigen::Vector2d pixel;
  Eigen::Matrix<double, 2, 3> jacobian;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        camera->rayToPixel(rays[i], pixel, withJacobian ? &jacobian : nullptr));
    benchmark::DoNotOptimize(pixel);
    benchmark::DoNotOptimize(jacobian);
    i = (i + 1) & (kSampleCount - 1);
  }
}
BENCHMARK(BM_CameraRayToPixel)->ArgNames({"model", "jacobian"})->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace
