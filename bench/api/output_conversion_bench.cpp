#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "odometry/output.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Converts a tracking output with a 20-pose trail and 50 points, into an output frame away from
// the IMU (the general pose conversion), handing it to an output processor without a callback,
// which drops it. Arg: 1 with the JSON extras (and the trail in them), 0 without.
void BM_OutputConversionConvert(benchmark::State& state) {
  odometry::OdometryRunParameters parameters;
  parameters.outputJsonExtras = state.range(0) != 0;
  parameters.outputJsonPoseTrail = state.range(0) != 0;
  const std::unique_ptr<util::WgsToLocalConverter> converter = util::WgsToLocalConverter::create();
  const std::unique_ptr<api::OutputProcessor> processor =
      api::createOutputProcessor(30, 4, true, false);
  const auto cameras = std::make_shared<const api::OutputCameras>();
  api::OutputConversionContext context;
  context.parameters = &parameters;
  context.imuToOutput(0, 3) = 0.05;
  context.cameras = [&] { return cameras; };
  context.gnssConverter = converter.get();
  context.outputProcessor = processor.get();
  const std::unique_ptr<api::OutputConversion> conversion = api::createOutputConversion(context);

  odometry::Output output;
  output.status = 2;
  output.position = Eigen::Vector3d(1.25, -2.5, 0.75);
  output.orientation = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
  output.velocity = Eigen::Vector3d(0.5, 0.1, -0.02);
  output.angularVelocity = Eigen::Vector3f(0.01f, -0.2f, 0.03f);
  output.acceleration = Eigen::Vector3f(0.1f, 0.2f, -0.3f);
  output.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
  output.poseTrail = std::make_shared<std::vector<odometry::PoseTrailItem>>(20);
  for (size_t i = 0; i < output.poseTrail->size(); ++i) {
    (*output.poseTrail)[i] = {
        1.0 - 0.1 * i, 0, output.position * (1.0 - 0.01 * i), output.orientation};
  }
  output.points = std::make_shared<std::vector<odometry::VisualUpdatePoint>>(50);
  double time = 0.0;
  for (auto _ : state) {
    time += 0.1;
    output.time = time;
    conversion->convert(output);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputConversionConvert)->Arg(0)->Arg(1);

}  // namespace
