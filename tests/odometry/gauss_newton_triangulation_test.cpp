#include "odometry/gauss_newton_triangulation.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "odometry/observation_triangulation.hpp"
#include "odometry/track_jacobian.hpp"
#include "odometry/triangulation_input.hpp"

#include "camera_pose_records.hpp"
#include "support/numeric_jacobian.hpp"
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace odometry {
namespace {

using fixtures::lookingAt;
using fixtures::makeRecord;
using fixtures::project;

// Poses the work storage holds: those of the default trail.
constexpr int kTrailPoses = 20;

// Observation j of a track: a camera (IMU-to-camera [M t]) at pose (p_j, q_j) looking near the
// point, parameters θ = (p_0, q_0, p_1, q_1, ..., τ).
struct Track {
  Track(int n, std::mt19937& rng, double noise, double spread = 1.0) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    point = Eigen::Vector3d(uniform(rng), uniform(rng), 5.0 + uniform(rng));
    M = fixtures::randomRotation(rng);
    // Without spread the camera centres coincide exactly only without a camera offset.
    t = spread > 0.0 ? Eigen::Vector3d(0.05, -0.03, 0.02) : Eigen::Vector3d::Zero();
    theta.resize(7 * n + 1);
    for (int j = 0; j < n; ++j) {
      const Eigen::Vector3d centre =
          spread * Eigen::Vector3d(uniform(rng), uniform(rng), 0.3 * uniform(rng));
      const Eigen::Matrix3d look =
          util::quaternionFromWxyz(lookingAt(centre, point, 0.5 * uniform(rng))).toRotationMatrix();
      theta.segment<3>(7 * j) = centre + look.transpose() * t;
      theta.segment<4>(7 * j + 3) =
          util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::Matrix3d(M.transpose() * look)));
    }
    theta(7 * n) = 0.0;
    poses = posesAt(theta);
    for (const CameraPoseRecord& pose : poses) {
      observations.push_back(project(pose, point) +
                             noise * Eigen::Vector2d(uniform(rng), uniform(rng)));
      velocities.emplace_back(uniform(rng), uniform(rng));
    }
  }

  std::vector<CameraPoseRecord> posesAt(const Eigen::VectorXd& v) const {
    std::vector<CameraPoseRecord> result;
    for (Eigen::Index j = 0; j < (v.size() - 1) / 7; ++j) {
      result.push_back(makeRecord(v.segment<3>(7 * j), v.segment<4>(7 * j + 3), M, t));
    }
    return result;
  }

  TriangulationInput input(std::uint32_t layout = 2, bool withTimeShift = true) const {
    TriangulationInput in;
    in.observations = &observations;
    in.velocities = &velocities;
    in.cameraPoses = &poses;
    in.layout = layout;
    in.computeJacobian = true;
    in.withTimeShift = withTimeShift;
    return in;
  }

  Eigen::Vector3d point;
  Eigen::Matrix3d M;
  Eigen::Vector3d t;
  Eigen::VectorXd theta;
  std::vector<CameraPoseRecord> poses;
  std::vector<Eigen::Vector2d> observations;
  std::vector<Eigen::Vector2d> velocities;
};

int run(const TriangulationInput& input,
        TriangulatedPoint& out,
        const OdometryTriangulationParameters& parameters = OdometryTriangulationParameters()) {
  GaussNewtonWork work(kTrailPoses);
  return triangulateGaussNewton(input, out, work, parameters, nullptr);
}

Eigen::Vector3d startPoint(const Track& track, std::size_t m) {
  ObservationPair pair;
  pair.poseA = &track.poses[0];
  pair.poseB = &track.poses[m];
  pair.observationA = &track.observations[0];
  pair.observationB = &track.observations[m];
  return triangulateFromObservations(pair, nullptr);
}

// The result codes, and the point each leaves behind: the start point in the anchor's camera frame
// when the iteration fails, the world point otherwise.
TEST(TriangulateGaussNewton, ReportsConvergenceConditioningAndCheirality) {
  std::mt19937 rng(2);
  struct Case {
    const char* name;
    Track track;
    unsigned iterations;
    double rcondThreshold;
    std::uint32_t layout;
    int expected;
  };
  std::vector<Case> cases = {
      {"no iterations allowed", Track(6, rng, 0.002), 0, 1e-8, 2, 4},
      {"one iteration never converges", Track(6, rng, 0.002), 1, 1e-8, 2, 4},
      {"noisy observations with a good baseline", Track(6, rng, 0.002), 10, 1e-8, 2, 0},
      {"noise-free observations converge", Track(6, rng, 0.0), 10, 1e-8, 2, 0},
      {"noise-free stereo layout", Track(8, rng, 0.0), 10, 1e-8, 1, 0},
      {"pure rotation: no depth", Track(5, rng, 0.0, 0.0), 10, 1e-8, 2, 4},
      {"a normal matrix worse than the threshold", Track(6, rng, 0.002), 10, 1.0, 2, 3},
  };
  {
    // One camera turned round about its y axis: the point lies behind it, though its
    // observation fits.
    Case c{"behind one camera", Track(6, rng, 0.0), 10, 1e-8, 2, 2};
    const Eigen::Matrix3d halfTurn = Eigen::Vector3d(-1.0, 1.0, -1.0).asDiagonal();
    CameraPoseRecord& turned = c.track.poses[3];
    turned.rotation = halfTurn * turned.rotation;
    for (Eigen::Matrix3d& D : turned.rotationDerivatives) D = halfTurn * D;
    c.track.observations[3] = project(turned, c.track.point);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryTriangulationParameters parameters;
    parameters.triangulationGaussNewtonIterations = c.iterations;
    parameters.triangulationRcondThreshold = c.rcondThreshold;
    TriangulatedPoint out;
    const int code = run(c.track.input(c.layout), out, parameters);
    EXPECT_EQ(code, c.expected);
    if (code == 3 || code == 4) {
      const std::size_t n = c.track.poses.size();
      const std::size_t m = c.layout == 1 ? n / 2 - 1 : n - 1;
      const Eigen::Vector3d start = startPoint(c.track, m);
      EXPECT_TRUE(out.point.isApprox(start) || !start.allFinite()) << out.point.transpose();
      EXPECT_TRUE(out.positionJacobians.empty());
    } else {
      EXPECT_TRUE(out.point.isApprox(c.track.point, 1e-2)) << out.point.transpose();
      EXPECT_EQ(out.positionJacobians.size(), c.track.poses.size());
      EXPECT_EQ(out.orientationJacobians.size(), c.track.poses.size());
    }
  }
}

// With the stereo layout the start pair is observation 0 and the last first-camera observation.
TEST(TriangulateGaussNewton, StartsFromTheLastFirstCameraObservationInTheStereoLayout) {
  std::mt19937 rng(4);
  const Track track(8, rng, 0.01);
  OdometryTriangulationParameters parameters;
  parameters.triangulationGaussNewtonIterations = 0;
  for (const std::uint32_t layout : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "layout " << layout);
    TriangulatedPoint out;
    EXPECT_EQ(run(track.input(layout), out, parameters), 4);
    EXPECT_TRUE(out.point.isApprox(startPoint(track, layout == 1 ? 3 : 7), 1e-12));
  }
}

// Translating every pose translates the point, so the position derivatives sum to the identity;
// without the time shift its derivative is zero.
TEST(TriangulateGaussNewton, PositionDerivativesSumToTheIdentity) {
  std::mt19937 rng(8);
  for (const bool withTimeShift : {true, false}) {
    SCOPED_TRACE(withTimeShift ? "with time shift" : "without time shift");
    const Track track(7, rng, 0.003);
    TriangulatedPoint out;
    out.timeShiftJacobian = Eigen::Vector3d(1, 2, 3);
    ASSERT_EQ(run(track.input(2, withTimeShift), out), 0);
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (const Eigen::Matrix3d& J : out.positionJacobians) sum += J;
    EXPECT_TRUE(sum.isApprox(Eigen::Matrix3d::Identity(), 1e-9)) << sum;
    if (!withTimeShift) {
      EXPECT_TRUE(out.timeShiftJacobian.isZero());
    }
  }
}

// The derivatives follow every step of the iteration, in which every camera centre moves with its
// pose's orientation; noisy and noise-free tracks, mono and stereo layouts. The finite differences
// follow the one omission that survives the iteration: the world point moves with the anchor's
// rotation, but not with its centre's dependence on the anchor's orientation.
TEST(TriangulateGaussNewton, DerivativesMatchFiniteDifferences) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 8; ++trial) {
    const int n = 3 + trial % 4;
    const std::uint32_t layout = trial % 2 == 0 ? 2 : 1;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << n << " observations");
    const double noise = trial % 3 == 2 ? 0.0 : 0.002;
    const Track track(layout == 1 ? 2 * n : n, rng, noise);
    const Eigen::Index last = track.theta.size() - 1;
    const CameraPoseRecord& anchor = track.poses[0];
    auto f = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
      const std::vector<CameraPoseRecord> poses = track.posesAt(v);
      std::vector<Eigen::Vector2d> observations = track.observations;
      for (std::size_t j = 0; j < observations.size(); ++j) {
        observations[j] += v(last) * track.velocities[j];
      }
      TriangulationInput input = track.input(layout);
      input.cameraPoses = &poses;
      input.observations = &observations;
      input.computeJacobian = false;
      TriangulatedPoint out;
      EXPECT_EQ(run(input, out), 0);
      // The anchor centre as if it moved with the anchor position only.
      return out.point - poses[0].centre +
             (v.head<3>() - anchor.rotation.transpose() * anchor.imuToCameraTranslation);
    };
    TriangulatedPoint out;
    ASSERT_EQ(run(track.input(layout), out), 0);
    Eigen::MatrixXd analytic(3, track.theta.size());
    for (std::size_t j = 0; j < track.poses.size(); ++j) {
      analytic.middleCols<3>(7 * j) = out.positionJacobians[j];
      analytic.middleCols<4>(7 * j + 3) = out.orientationJacobians[j];
    }
    analytic.col(last) = out.timeShiftJacobian;
    testsupport::expectJacobianNear(f, track.theta, 1e-5, analytic, 1e-4);
  }
}

}  // namespace
}  // namespace odometry
