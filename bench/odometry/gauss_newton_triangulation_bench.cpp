// Gauss-Newton triangulation of one track with its derivatives (as the visual update asks for
// them), from noisy observations of cameras spread along a 1 m path looking at a point 5 m away.
#include "codegen/parameters.hpp"
#include "odometry/camera_pose_record.hpp"
#include "odometry/gauss_newton_triangulation.hpp"
#include "odometry/track_jacobian.hpp"
#include "odometry/triangulation_input.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Builds one synthetic track of n views with a fixed seed, then times its triangulation with
// derivatives and the time shift enabled. Each view adds one entry to the pose records,
// observations, velocities and indices, so entry j describes the same view in all four. The input
// refers to three of these vectors by pointer, so they have to outlive the loop. Input and work
// area are set up once, which keeps their construction out of the measured time.
void BM_GaussNewtonTriangulation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  odometry::Parameters parameters;
  std::mt19937 engine(2);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::normal_distribution<double> pixelNoise(0.0, 0.5 / 500.0);  // half a pixel at f = 500

  const Eigen::Vector3d X(0.3, -0.2, 5.0);
  std::vector<odometry::CameraPoseRecord> records;
  std::vector<Eigen::Vector2d> observations;
  std::vector<Eigen::Vector2d> velocities;
  std::vector<odometry::PoseCamera> indices;
  for (int j = 0; j < n; ++j) {
    odometry::CameraPoseRecord record;
    // Turns each camera by up to 0.05 rad, about 3 degrees, around its y axis, so the views differ
    // in direction as well as in place.
    const Eigen::Quaterniond turn(
        Eigen::AngleAxisd(0.05 * uniform(engine), Eigen::Vector3d::UnitY()));
    Eigen::Matrix3d R;
    util::quaternionToRotationMatrixDerivative(
        util::wxyzFromQuaternion(turn), R, record.rotationDerivatives);
    record.rotation = R;
    // The path runs along x, across the viewing direction z, which gives the parallax that fixes
    // the depth. With n = 20 the centres go from 0 to -0.95. Starting the product with -1.0 keeps
    // the division in floating point.
    record.centre = Eigen::Vector3d(-1.0 * j / n, 0.1 * uniform(engine), 0.0);
    record.imuToCameraTranslation = Eigen::Vector3d(0.05, 0.0, 0.0);
    const Eigen::Vector3d c = R * (X - record.centre);
    // Normalised image coordinates, not pixels, which is why the noise deviation is 0.5 / 500 =
    // 0.001.
    observations.push_back(c.head<2>() / c.z() +
                           Eigen::Vector2d(pixelNoise(engine), pixelNoise(engine)));
    velocities.emplace_back(0.1 * uniform(engine), 0.1 * uniform(engine));
    records.push_back(record);
    indices.push_back({j, 0});
  }
  odometry::TriangulationInput input;
  input.observationIndices = indices;
  input.observations = &observations;
  input.velocities = &velocities;
  input.cameraPoses = &records;
  input.layout = 2;
  input.computeJacobian = true;
  input.withTimeShift = true;
  odometry::GaussNewtonWork work(parameters.odometry.cameraTrailLength);
  odometry::TriangulatedPoint out;
  int code = -1;
  for (auto _ : state) {
    code = odometry::triangulateGaussNewton(input, out, work, parameters.odometry, nullptr);
    benchmark::DoNotOptimize(out.point);
  }
  // Checked once after the loop, which is enough because every iteration solves the same input;
  // zero is the code for success.
  if (code != 0) state.SkipWithError("the track did not triangulate");
}
BENCHMARK(BM_GaussNewtonTriangulation)->Arg(20)->Arg(42)->Unit(benchmark::kMicrosecond);

}  // namespace
