#include "odometry/track_jacobian.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/ekf_state_layout.hpp"

#include "camera_pose_records.hpp"
#include "support/numeric_jacobian.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace odometry {
namespace {

using fixtures::lookingAt;
using fixtures::makeRecord;
using fixtures::randomRotation;

constexpr int kTrailLength = 4;
constexpr int kHybridMapSize = 2;

OdometryTrailParameters layoutParameters() {
  OdometryTrailParameters parameters;
  parameters.cameraTrailLength = kTrailLength;
  parameters.hybridMapSize = kHybridMapSize;
  parameters.estimateImuCameraTimeShift = true;
  return parameters;
}

// A track seen by two cameras (rigidly mounted, random IMU-to-camera transforms) from several poses
// of a filter state, with a triangulated point that moves with the poses by random derivatives.
struct Geometry {
  Eigen::VectorXd state;
  std::vector<PoseCamera> observations;
  Eigen::Matrix3d M[2];
  Eigen::Vector3d t[2];
  TriangulatedPoint point;
  std::vector<Eigen::Vector2d> velocities;
  int hybridIndex = -1;
};

Geometry randomGeometry(const EkfStateLayout& layout, std::mt19937& rng, bool hybrid) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Geometry g;
  g.state = Eigen::VectorXd::Zero(layout.dimension());
  const Eigen::Vector3d target(uniform(rng), uniform(rng), 6.0 + uniform(rng));
  for (int c = 0; c < 2; ++c) {
    g.M[c] = randomRotation(rng);
    g.t[c] = 0.1 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
  }
  // Every pose but a random one observes the track, some with both cameras.
  const int skipped = std::uniform_int_distribution<int>(1, kTrailLength)(rng);
  for (int k = 0; k <= kTrailLength; ++k) {
    const Eigen::Vector3d centre(uniform(rng), uniform(rng), 0.5 * uniform(rng));
    const Eigen::Matrix3d lookRotation =
        util::quaternionFromWxyz(lookingAt(centre, target, uniform(rng))).toRotationMatrix();
    // Camera 0 looks at the target: R(q) = M₀ᵀ Rc, p = c + Rcᵀ t₀.
    const Eigen::Matrix3d imuRotation = g.M[0].transpose() * lookRotation;
    g.state.segment<3>(layout.positionIndex(k - 1)) = centre + lookRotation.transpose() * g.t[0];
    g.state.segment<4>(layout.orientationIndex(k - 1)) =
        util::wxyzFromQuaternion(Eigen::Quaterniond(imuRotation));
    if (k == skipped) continue;
    g.observations.push_back({k, 0});
  }
  // The second camera looks where the first does (a stereo rig), seen at two of the poses.
  for (int c = 0; c < 2; ++c) {
    g.observations.push_back({g.observations[c].pose, 1});
  }
  g.M[1] = g.M[0];
  g.t[1] = g.t[0] + Eigen::Vector3d(0.1, 0.0, 0.0);
  g.state(layout.index(EkfVariable::SFT)) = 0.01 * uniform(rng);

  g.point.point = target + 0.2 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
  auto random = [&](auto matrix) {
    for (Eigen::Index i = 0; i < matrix.size(); ++i) matrix(i) = 0.3 * uniform(rng);
    return matrix;
  };
  for (std::size_t j = 0; j < g.observations.size(); ++j) {
    g.point.positionJacobians.push_back(random(Eigen::Matrix3d()));
    g.point.orientationJacobians.push_back(random(Eigen::Matrix<double, 3, 4>()));
    g.velocities.emplace_back(0.1 * uniform(rng), 0.1 * uniform(rng));
  }
  g.point.timeShiftJacobian = Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
  if (hybrid) {
    g.hybridIndex = layout.hybridMapPointIndex(1);
    g.state.segment<3>(g.hybridIndex) = g.point.point;
  }
  return g;
}

std::vector<CameraPoseRecord> records(const Geometry& g,
                                      const EkfStateLayout& layout,
                                      const Eigen::VectorXd& state) {
  std::vector<CameraPoseRecord> result;
  for (const PoseCamera& o : g.observations) {
    const int trail = o.pose - 1;
    result.push_back(makeRecord(state.segment<3>(layout.positionIndex(trail)),
                                state.segment<4>(layout.orientationIndex(trail)),
                                g.M[o.camera],
                                g.t[o.camera]));
  }
  return result;
}

// The predictions as the filter state moves: the camera poses follow the state exactly, the point
// follows it by its derivatives (linearly), and each observation by its velocity with the time
// shift.
Eigen::VectorXd predictions(const Geometry& g,
                            const EkfStateLayout& layout,
                            const Eigen::VectorXd& state) {
  const Eigen::VectorXd change = state - g.state;
  Eigen::Vector3d X = g.point.point;
  const int sft = layout.index(EkfVariable::SFT);
  for (std::size_t j = 0; j < g.observations.size(); ++j) {
    const int trail = g.observations[j].pose - 1;
    X += g.point.positionJacobians[j] * change.segment<3>(layout.positionIndex(trail)) +
         g.point.orientationJacobians[j] * change.segment<4>(layout.orientationIndex(trail));
  }
  X += g.point.timeShiftJacobian * change(sft);
  if (g.hybridIndex > 0) X += change.segment<3>(g.hybridIndex);
  const std::vector<CameraPoseRecord> poses = records(g, layout, state);
  Eigen::VectorXd out(2 * poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    out.segment<2>(2 * i) = fixtures::project(poses[i], X) - g.velocities[i] * change(sft);
  }
  return out;
}

// D + B Ξ of the factors, as a dense matrix.
Eigen::MatrixXd assembled(const FactoredJacobian& factors,
                          Eigen::Index rows,
                          Eigen::Index columns) {
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, columns);
  for (std::size_t i = 0; i < factors.positionColumns.size(); ++i) {
    const Eigen::Index row = 2 * static_cast<Eigen::Index>(i);
    H.middleRows<2>(row).middleCols<3>(factors.positionColumns[i]) +=
        factors.positionBlocks.middleRows<2>(row);
    H.middleRows<2>(row).middleCols<4>(factors.orientationColumns[i]) +=
        factors.orientationBlocks.middleRows<2>(row);
  }
  if (factors.sharedColumn >= 0) H.col(factors.sharedColumn) += factors.sharedValues;
  if (factors.pointRows.rows() == rows) {
    // Ξ must vanish outside the columns it declares.
    Eigen::Matrix<double, 3, Eigen::Dynamic> outside = factors.pointDerivative;
    outside.middleCols(factors.pointFirst, factors.pointCount).setZero();
    EXPECT_TRUE(outside.isZero());
    H += factors.pointRows * factors.pointDerivative;
  }
  return H;
}

// The analytic Jacobian must equal central differences of the predictions over every state entry
// its columns cover, including the chain-rule, time-shift and hybrid-map terms.
TEST(FillTrackJacobian, MatchesFiniteDifferencesOverRandomGeometries) {
  const OdometryTrailParameters parameters = layoutParameters();
  const EkfStateLayout layout(parameters);
  std::mt19937 rng(7);
  for (int trial = 0; trial < 12; ++trial) {
    const bool trim = trial % 2 == 0;
    const bool hybrid = trial % 3 == 0;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << (trim ? ", trimmed" : "")
                                      << (hybrid ? ", hybrid-map point" : ""));
    const Geometry g = randomGeometry(layout, rng, hybrid);
    const std::vector<CameraPoseRecord> poses = records(g, layout, g.state);
    TrackJacobianInput input;
    input.triangulatedPoint = &g.point;
    input.velocities = &g.velocities;
    input.cameraPoses = &poses;
    input.observationIndices = &g.observations;
    input.stateDimension = static_cast<int>(layout.dimension());
    input.trimColumns = trim;
    input.hybridMapPointIndex = g.hybridIndex;
    input.withTimeShift = true;
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;
    FactoredJacobian factors;
    ASSERT_EQ(fillTrackJacobian(input, H, prediction, layout, &factors), kTrackJacobianOk);
    EXPECT_TRUE(prediction.isApprox(predictions(g, layout, g.state), 1e-12));
    EXPECT_TRUE(assembled(factors, H.rows(), H.cols()).isApprox(H, 1e-12));
    const Eigen::Index columns = H.cols();
    auto f = [&](const Eigen::VectorXd& leading) {
      Eigen::VectorXd state = g.state;
      state.head(columns) = leading;
      return predictions(g, layout, state);
    };
    testsupport::expectJacobianNear(f, g.state.head(columns), 1e-6, H, 1e-5);
  }
}

// Without derivatives only the direct blocks of each observing pose appear: the point does not
// move with the poses, and the time-shift column stays zero.
TEST(FillTrackJacobian, WritesOnlyDirectBlocksWithoutTriangulationDerivatives) {
  const OdometryTrailParameters parameters = layoutParameters();
  const EkfStateLayout layout(parameters);
  std::mt19937 rng(3);
  Geometry g = randomGeometry(layout, rng, false);
  g.point.positionJacobians.clear();
  g.point.orientationJacobians.clear();
  const std::vector<CameraPoseRecord> poses = records(g, layout, g.state);
  TrackJacobianInput input{&g.point,
                           &g.velocities,
                           &poses,
                           &g.observations,
                           static_cast<int>(layout.dimension()),
                           false,
                           -1,
                           true};
  Eigen::MatrixXd H;
  Eigen::VectorXd prediction;
  ASSERT_EQ(fillTrackJacobian(input, H, prediction, layout), kTrackJacobianOk);
  EXPECT_TRUE(H.col(layout.index(EkfVariable::SFT)).isZero());
  for (std::size_t i = 0; i < g.observations.size(); ++i) {
    const int trail = g.observations[i].pose - 1;
    Eigen::MatrixXd others = H.middleRows<2>(2 * i);
    others.middleCols<3>(layout.positionIndex(trail)).setZero();
    others.middleCols<4>(layout.orientationIndex(trail)).setZero();
    EXPECT_TRUE(others.isZero()) << "observation " << i;
    EXPECT_FALSE(H.middleRows<2>(2 * i).middleCols<3>(layout.positionIndex(trail)).isZero());
  }
}

// The column count follows the oldest observed pose (or the hybrid-map point) when trimmed.
TEST(FillTrackJacobian, TrimsColumnsToTheObservedPoses) {
  const OdometryTrailParameters parameters = layoutParameters();
  const EkfStateLayout layout(parameters);
  TriangulatedPoint point;
  point.point = Eigen::Vector3d(0.0, 0.0, 5.0);
  const CameraPoseRecord camera = makeRecord(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
  struct Case {
    const char* name;
    std::vector<PoseCamera> observations;
    int hybridIndex;
    Eigen::Index expectedColumns;
  };
  const int hybrid = layout.hybridMapPointIndex(0);
  const Case cases[] = {
      {"current pose only: the end of ORI", {{0, 0}}, -1, 10},
      {"oldest trail pose", {{0, 0}, {kTrailLength, 0}}, -1, layout.orientationIndex(3) + 4},
      {"hybrid-map point", {{0, 0}}, hybrid, hybrid + 3},
      {"no observation", {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CameraPoseRecord> poses(c.observations.size(), camera);
    const std::vector<Eigen::Vector2d> velocities(c.observations.size(), Eigen::Vector2d::Zero());
    TrackJacobianInput input{
        &point, &velocities, &poses, &c.observations, 99, true, c.hybridIndex, true};
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;
    ASSERT_EQ(fillTrackJacobian(input, H, prediction, layout), kTrackJacobianOk);
    EXPECT_EQ(H.cols(), c.expectedColumns);
    EXPECT_EQ(H.rows(), 2 * static_cast<Eigen::Index>(c.observations.size()));
    if (!c.observations.empty()) {
      // Moving the current pose along its optical axis does not move the observation, sideways it
      // does; the POS block is columns 0-2.
      EXPECT_NE(H(0, 0), 0.0);
      EXPECT_EQ(H(0, 2), 0.0);
    }
    if (c.hybridIndex > 0) {
      EXPECT_FALSE(H.middleCols<3>(hybrid).isZero());
    }
  }
}

// A point at zero or negative depth in any observing camera, or anything non-finite, must never
// reach the filter.
TEST(FillTrackJacobian, RejectsPointsOutOfViewAndNonFiniteInput) {
  const OdometryTrailParameters parameters = layoutParameters();
  const EkfStateLayout layout(parameters);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CameraPoseRecord front = makeRecord(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
  // Looks along world x from (0, 0, 2), exactly: world points with x = 0 lie in its image plane.
  CameraPoseRecord sideways;
  sideways.centre = Eigen::Vector3d(0, 0, 2);
  sideways.rotation << 0, 1, 0, 0, 0, 1, 1, 0, 0;
  struct Case {
    const char* name;
    Eigen::Vector3d point;
    Eigen::Vector3d derivativeEntry;
    int expected;
  };
  const Case cases[] = {
      {"in front of both", {3.0, 0.0, 3.0}, {0, 0, 0}, kTrackJacobianOk},
      {"in the second camera's image plane",
       {0.0, 0.5, 5.0},
       {0, 0, 0},
       kTrackJacobianPointInImagePlane},
      {"behind the second camera", {-1.0, 0.0, 5.0}, {0, 0, 0}, kTrackJacobianPointBehindCamera},
      {"not finite", {nan, 0.0, 5.0}, {0, 0, 0}, kTrackJacobianNotFinite},
      {"non-finite derivative", {3.0, 0.0, 3.0}, {nan, 0, 0}, kTrackJacobianNotFinite},
  };
  const std::vector<PoseCamera> observations = {{0, 0}, {1, 0}};
  const std::vector<CameraPoseRecord> poses = {front, sideways};
  const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d::Zero());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriangulatedPoint point;
    point.point = c.point;
    point.positionJacobians.assign(2, Eigen::Matrix3d::Zero());
    point.orientationJacobians.assign(2, Eigen::Matrix<double, 3, 4>::Zero());
    point.positionJacobians[1].col(0) = c.derivativeEntry;
    TrackJacobianInput input{&point, &velocities, &poses, &observations, 0, true, -1, true};
    Eigen::MatrixXd H;
    Eigen::VectorXd prediction;
    EXPECT_EQ(fillTrackJacobian(input, H, prediction, layout), c.expected);
  }
}

}  // namespace
}  // namespace odometry
