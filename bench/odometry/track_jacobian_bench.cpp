// The measurement Jacobian of one track at the default trail of 20: up to 21 poses seen by both
// cameras of a stereo pair (42 observations), with the triangulation's derivatives, trimmed columns
// and the time-shift column, as the visual update builds it in single-update mode.
#include "codegen/parameters.hpp"
#include "odometry/camera_pose_record.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/track_jacobian.hpp"
#include "util/pose_math.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_FillTrackJacobian(benchmark::State& state) {
  const int observationCount = static_cast<int>(state.range(0));
  odometry::Parameters parameters;
  const odometry::EkfStateLayout layout(parameters.odometry);
  std::mt19937 engine(1);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);

  odometry::TriangulatedPoint point;
  point.point = Eigen::Vector3d(0.2, -0.1, 5.0);
  point.timeShiftJacobian = Eigen::Vector3d(0.1, 0.2, 0.3);
  std::vector<odometry::PoseCamera> observations;
  std::vector<odometry::CameraPoseRecord> records;
  std::vector<Eigen::Vector2d> velocities;
  for (int i = 0; i < observationCount; ++i) {
    // Observations i and i + n/2 share pose i (the stereo layout).
    const int pose = i % (observationCount / 2 + observationCount % 2);
    observations.push_back({pose, static_cast<std::size_t>(i >= observationCount / 2)});
    odometry::CameraPoseRecord record;
    const Eigen::Vector4d q(1.0, 0.01 * uniform(engine), 0.01 * uniform(engine), 0.0);
    Eigen::Matrix3d R;
    util::quaternionToRotationMatrixDerivative(q, R, record.rotationDerivatives);
    record.rotation = R;
    record.centre = Eigen::Vector3d(-0.05 * pose + 0.1 * observations.back().camera, 0.0, 0.0);
    record.imuToCameraTranslation = Eigen::Vector3d(0.05, 0.0, 0.0);
    records.push_back(record);
    velocities.emplace_back(0.1 * uniform(engine), 0.1 * uniform(engine));
    Eigen::Matrix3d P;
    Eigen::Matrix<double, 3, 4> Q;
    for (Eigen::Index k = 0; k < P.size(); ++k) P(k) = 0.1 * uniform(engine);
    for (Eigen::Index k = 0; k < Q.size(); ++k) Q(k) = 0.1 * uniform(engine);
    point.positionJacobians.push_back(P);
    point.orientationJacobians.push_back(Q);
  }
  odometry::TrackJacobianInput input;
  input.triangulatedPoint = &point;
  input.velocities = &velocities;
  input.cameraPoses = &records;
  input.observationIndices = &observations;
  input.stateDimension = static_cast<int>(layout.dimension());
  input.trimColumns = true;
  input.hybridMapPointIndex = -1;
  input.withTimeShift = true;
  Eigen::MatrixXd H;
  Eigen::VectorXd prediction;
  for (auto _ : state) {
    benchmark::DoNotOptimize(odometry::fillTrackJacobian(input, H, prediction, layout));
    benchmark::ClobberMemory();
  }
  state.counters["columns"] = static_cast<double>(H.cols());
}
BENCHMARK(BM_FillTrackJacobian)->Arg(10)->Arg(20)->Arg(42)->Unit(benchmark::kMicrosecond);

}  // namespace
