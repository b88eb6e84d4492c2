/*
 * Times two image operations of the mapper's frame set: undistorting a colour frame and aligning a
 * depth image to another camera. Both benchmarks build synthetic cameras and frames, put them in a
 * KeyFrameFrames and create a frame set from it together with a helper cache. What the first call
 * leaves in that cache decides what is measured, so a call before the loop takes the set-up cost
 * out of the timing. The undistortion benchmark can instead renew set and cache in every iteration
 * to include that cost.
 */
#include "api/camera_model_parameters.hpp"
#include "api/mapping.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "util/bitmap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <memory>

namespace {

using quillmere::mapping::Frame;
using quillmere::mapping::FramePose;

// Frames differ in position just by `x`, and all share one orientation. Colour frames pass -1.0 as
// `depthScale`; the depth frame passes 0.001, which turns its stored 2000 into 2 m.
std::shared_ptr<const Frame> makeFrame(const std::shared_ptr<const quillmere::Camera>& camera,
                                       std::shared_ptr<const quillmere::Bitmap> image,
                                       double x,
                                       double depthScale) {
  quillmere::Pose pose;
  pose.position = {x, 0.0, 0.0};
  pose.orientation = {0.0, 0.0, 0.0, 1.0};
  return std::make_shared<Frame>(std::make_shared<FramePose>(quillmere::CameraPose{pose, camera}),
                                 std::move(image),
                                 depthScale);
}

// Just model 1 gets distortion coefficients. The vertical focal length is 0.1% larger than the
// horizontal one, for example 560.56 against 560.
std::shared_ptr<const quillmere::Camera> camera(
    int model, double focalLength, double cx, double cy, int width, int height) {
  api::CameraModelParameters parameters;
  parameters.model = model;
  parameters.focalLengthX = focalLength;
  parameters.focalLengthY = focalLength * 1.001;
  parameters.principalPointX = cx;
  parameters.principalPointY = cy;
  if (model == 1) parameters.distortionCoefficients = {-0.005, 0.038, -0.035, 0.0058};
  return api::createCamera(tracker::Camera::build(parameters, width, height));
}

// A 1280 x 720 RGB frame of a wide fisheye. Arg 1: every call with a fresh helper cache, so that
// each builds the zoom and the lookup table; 0: the cache is filled before timing.
void BM_GetUndistortedFrame(benchmark::State& state) {
  const bool first = state.range(0) != 0;
  std::shared_ptr<util::Bitmap> image =
      util::Bitmap::createZeroed(1280, 720, quillmere::ColorFormat::RGB);
  // The upper bound of randu is exclusive, so 256 lets each channel take all values from 0 to 255.
  cv::randu(image->asMat(), cv::Scalar::all(0), cv::Scalar::all(256));
  slam::KeyFrameFrames frames;
  frames.primaryFrame = makeFrame(camera(1, 560.0, 641.3, 358.2, 1280, 720), image, 0.0, -1.0);
  auto set = slam::createMapperFrameSet(frames, slam::createFrameHelperCache());
  if (!first) set->getUndistortedFrame(frames.primaryFrame);
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      // The cache has to be replaced along with the set, or later iterations would find the
      // helpers built by the first. Doing so while paused also keeps freeing the old ones out of
      // the time.
      set = slam::createMapperFrameSet(frames, slam::createFrameHelperCache());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(set->getUndistortedFrame(frames.primaryFrame));
  }
}
BENCHMARK(BM_GetUndistortedFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A 640 x 360 GRAY16 depth image (every pixel 2 m) into a 1280 x 720 camera 5 cm beside it; the
// depth camera's rays are computed before timing.
void BM_GetAlignedDepthFrame(benchmark::State& state) {
  std::shared_ptr<util::Bitmap> depth =
      util::Bitmap::createZeroed(640, 360, quillmere::ColorFormat::GRAY16);
  depth->asMat().setTo(2000);
  slam::KeyFrameFrames frames;
  // Both cameras see 90° horizontally, since half the width equals the focal length (320 / 320 and
  // 640 / 640), so the depth image covers nearly the whole width of the target.
  frames.depthFrame = makeFrame(camera(0, 320.0, 320.0, 180.0, 640, 360), depth, 0.0, 0.001);
  frames.primaryFrame =
      makeFrame(camera(0, 640.0, 641.0, 359.0, 1280, 720),
                util::Bitmap::createZeroed(1280, 720, quillmere::ColorFormat::RGB),
                0.05,
                -1.0);
  const auto set = slam::createMapperFrameSet(frames, slam::createFrameHelperCache());
  set->getAlignedDepthFrame(frames.primaryFrame);
  for (auto _ : state) benchmark::DoNotOptimize(set->getAlignedDepthFrame(frames.primaryFrame));
}
BENCHMARK(BM_GetAlignedDepthFrame)->Unit(benchmark::kMillisecond);

}  // namespace
