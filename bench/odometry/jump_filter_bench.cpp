// The output jump filter per frame, alone and with the jitter optimiser holding 30 landmarks seen
// by 40 features.
#include "api/camera_model_parameters.hpp"
#include "codegen/parameters.hpp"
#include "odometry/jitter_optimizer.hpp"
#include "odometry/jump_filter.hpp"
#include "odometry/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// Times the per-frame output filter with and without its optimiser, and then the optimiser by
// itself. All of them work on one synthetic scene: a resting device, a camera and kFeatures points
// whose pixels are exact projections from the device's pose. The setup calls run before the timed
// loop, so the measurements describe a filter that is already running. Inside the loop the pose is
// put back before each call, so that results do not feed into the next iteration.
constexpr int kFeatures = 40;

struct Fixture {
  odometry::Parameters parameters;
  std::unique_ptr<tracker::Camera> camera;
  tracker::FrameSetConfig::CameraConfig config;
  tracker::Frame frame;
  std::vector<tracker::Frame*> frames;
  odometry::Output output;
  odometry::JumpFilterInput input;

  explicit Fixture(bool optimizer) {
    parameters.odometry.jumpFilterJitterOptimizerEnabled = optimizer;
    api::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 500;
    intrinsics.principalPointX = 320;
    intrinsics.principalPointY = 240;
    camera = tracker::Camera::build(intrinsics, 640, 480);
    // Filled row by row, with the translation in the fourth column. A point at (4, 0.5, 0.3) from
    // the device becomes (-0.45, -0.28, 4.1) in the camera, which projects to about pixel (265,
    // 206).
    config.imuToCamera << 0, -1, 0, 0.05, 0, 0, -1, 0.02, 1, 0, 0, 0.1, 0, 0, 0, 1;
    // The frame and the list below point at members of this fixture, so it must stay where it was
    // constructed.
    frame.cameraConfig = &config;
    frames = {&frame};

    // A device at rest looking along world x at points 2 to 6 m ahead.
    const Eigen::Vector3d position(1, 2, 0.5);
    // The identity rotation with the scalar part first, so the device axes coincide with the world
    // axes and offsets along world x are distances ahead.
    const Eigen::Vector4d orientation(1, 0, 0, 0);
    output.setPosition(position);
    output.setOrientation(orientation);
    output.points = std::make_shared<std::vector<odometry::VisualUpdatePoint>>();
    // The helper yields the camera-to-world matrix, hence the inverse before world points can be
    // projected.
    const Eigen::Matrix4d worldToCamera =
        util::poseMatrixTimesInverse(position, orientation, config.imuToCamera).inverse();
    std::mt19937 random(5);
    // The ranges keep the points in view: at the nearest depth, 2 m, the camera sees them 2.1 m
    // deep, so a side offset of 1 m ends at most 500 * 1.05 / 2.1 = 250 pixels from the centre,
    // and a height of 0.7 m at most 171.
    std::uniform_real_distribution<double> depth(2, 6), side(-1, 1), height(-0.7, 0.7);
    for (int id = 1; id <= kFeatures; ++id) {
      const Eigen::Vector3d world =
          position + Eigen::Vector3d(depth(random), side(random), height(random));
      Eigen::Vector2d pixel;
      camera->rayToPixel((worldToCamera * world.homogeneous()).head<3>(), pixel);
      odometry::VisualUpdatePoint point;
      point.trackId = id;
      point.kind = 1;
      point.pixel = pixel.cast<float>();
      point.point = world;
      output.points->push_back(point);
    }
    input.pose.position = position;
    input.pose.orientation = orientation;
    input.timeStep = 1.0 / 30;
  }
};

void BM_JumpFilterFrame(benchmark::State& state) {
  Fixture fixture(state.range(0) != 0);
  const auto filter =
      odometry::createJumpFilter(fixture.parameters.odometry, fixture.parameters.odometry.rngSeed);
  // The first frame resets, the second makes the landmarks.
  for (int i = 0; i < 2; ++i) {
    odometry::Output output = fixture.output;
    filter->filter(fixture.input, *fixture.camera, output, fixture.frames);
  }
  // A separate copy for the timed loop, so that the fixture's output keeps the original pose.
  odometry::Output output = fixture.output;
  for (auto _ : state) {
    // The filter gets the output by a modifiable argument, so the unfiltered pose is written again
    // each time; these two setters are part of the measured time.
    output.setPosition(fixture.input.pose.position);
    output.setOrientation(fixture.input.pose.orientation);
    filter->filter(fixture.input, *fixture.camera, output, fixture.frames);
    benchmark::DoNotOptimize(output.position.data());
  }
}
BENCHMARK(BM_JumpFilterFrame)->ArgName("optimizer")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_JitterOptimizerThirtyLandmarks(benchmark::State& state) {
  Fixture fixture(true);
  const auto optimizer = odometry::createJitterOptimizer(fixture.parameters.odometry,
                                                         fixture.parameters.odometry.rngSeed);
  odometry::JumpFilterPose pose = fixture.input.pose;
  // An untimed first call, so that work done only on first use is not measured.
  optimizer->optimize(
      pose.position, *fixture.camera, fixture.output, fixture.config.imuToCamera, pose);
  for (auto _ : state) {
    // The pose is both the starting point and the place for the result, so without this reset each
    // call would start from the previous answer.
    pose = fixture.input.pose;
    const bool ok = optimizer->optimize(
        pose.position, *fixture.camera, fixture.output, fixture.config.imuToCamera, pose);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_JitterOptimizerThirtyLandmarks)->Unit(benchmark::kMicrosecond);

}  // namespace
