/*
 * Checks the triangulation of a point seen by two cameras, whose result is expressed in the frame
 * of camera A. Closed-form cases come first, covering exact and skew rays as well as geometries
 * without a unique answer. The analytic Jacobian is then compared with finite differences of the
 * same function over random poses. A final test makes sure the Jacobian buffer is left untouched
 * when derivatives are not requested.
 */
#include "odometry/observation_triangulation.hpp"

#include "camera_pose_records.hpp"
#include "support/numeric_jacobian.hpp"
#include <gtest/gtest.h>

#include <random>

namespace odometry {
namespace {

using fixtures::lookingAt;
using fixtures::makeRecord;
using fixtures::project;
using fixtures::randomRotation;

// Computes the point alone: no Jacobian buffer is passed and the other fields of the pair keep
// their defaults. The pair only points at the arguments, which outlive the call.
Eigen::Vector3d triangulate(const CameraPoseRecord& a,
                            const CameraPoseRecord& b,
                            const Eigen::Vector2d& za,
                            const Eigen::Vector2d& zb) {
  ObservationPair pair;
  pair.poseA = &a;
  pair.poseB = &b;
  pair.observationA = &za;
  pair.observationB = &zb;
  return triangulateFromObservations(pair, nullptr);
}

// The closed-form cases: exact data, skew rays, and the degenerate geometries that fall out of the
// pseudo-inverse.
TEST(TriangulateFromObservations, PlacesThePointOnRayANearestRayB) {
  const Eigen::Vector4d identity(1, 0, 0, 0);
  const CameraPoseRecord a = makeRecord(Eigen::Vector3d(0, 0, 0), identity);
  const CameraPoseRecord b = makeRecord(Eigen::Vector3d(1, 0, 0), identity);
  const Eigen::Vector3d P(0.3, -0.2, 4.0);
  {
    SCOPED_TRACE("noise-free observations from two centres");
    const CameraPoseRecord turned = makeRecord(Eigen::Vector3d(1.5, 0.2, 0.3),
                                               lookingAt(Eigen::Vector3d(1.5, 0.2, 0.3), P, 0.4));
    const Eigen::Vector3d point = triangulate(a, turned, project(a, P), project(turned, P));
    // The expected value is P moved into camera A's frame, not P in world coordinates.
    EXPECT_TRUE(point.isApprox(a.rotation * (P - a.centre), 1e-12)) << point.transpose();
  }
  {
    SCOPED_TRACE("skew rays: on ray A, at its point nearest ray B");
    // Shifting the two observations differently makes the rays miss each other, so no exact
    // intersection exists.
    const Eigen::Vector2d za = project(a, P) + Eigen::Vector2d(0.01, 0.02);
    const Eigen::Vector2d zb = project(b, P) - Eigen::Vector2d(0.0, 0.03);
    const Eigen::Vector3d point = triangulate(a, b, za, zb);
    const Eigen::Vector3d rayA(za.x(), za.y(), 1.0);
    const Eigen::Vector3d rayB = Eigen::Vector3d(zb.x(), zb.y(), 1.0).normalized();
    // A zero cross product puts the point on ray A. Camera A has the identity pose, so its frame
    // is the world frame and `b.centre` can be used directly below.
    EXPECT_NEAR(point.cross(rayA).norm(), 0.0, 1e-12);
    const Eigen::Vector3d nearestOnB = b.centre + rayB * (point - b.centre).dot(rayB);
    // `nearestOnB` is the foot of the perpendicular on ray B, so the gap is already at right
    // angles to B. Being at right angles to A as well makes it the shortest link between the rays.
    EXPECT_NEAR((point - nearestOnB).dot(rayA.normalized()), 0.0, 1e-12);
  }
  {
    SCOPED_TRACE("parallel rays: the minimum-norm depths");
    const Eigen::Vector2d z(0.1, -0.05);
    const Eigen::Vector3d rayA = Eigen::Vector3d(z.x(), z.y(), 1.0).normalized();
    const Eigen::Vector3d baseline = b.centre - a.centre;
    // Parallel rays fix only the difference of the two depths, the baseline's component along the
    // ray. The smallest pair splits it evenly, half for A and minus half for B: here about 0.099,
    // so A's depth is about 0.050.
    const Eigen::Vector3d expected = rayA.dot(baseline) / 2.0 * rayA;
    EXPECT_TRUE(triangulate(a, b, z, z).isApprox(expected, 1e-12));
  }
  {
    SCOPED_TRACE("identical centres: the origin");
    // Scaling the second observation makes the rays differ, yet with no baseline both depths come
    // out as zero.
    const Eigen::Vector3d point = triangulate(a, a, project(a, P), project(a, P) * 1.1);
    EXPECT_NEAR(point.norm(), 0.0, 1e-15);
  }
  {
    SCOPED_TRACE("rays that meet behind camera A: negative depth, no error");
    const Eigen::Vector3d behind(0.5, 0.0, -3.0);
    const Eigen::Vector3d point = triangulate(a, b, project(a, behind), project(b, behind));
    EXPECT_LT(point.z(), 0.0);
  }
}

// Column order: centre A, quaternion A (through its rotation only), centre B, quaternion B, and the
// shift along the observation velocities.
TEST(TriangulateFromObservations, JacobianMatchesFiniteDifferencesOverRandomGeometries) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 10; ++trial) {
    // Even trials include the time shift; odd ones check that its column is zero.
    const bool withTimeShift = trial % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    const Eigen::Vector3d P(uniform(rng), uniform(rng), 5.0 + uniform(rng));
    const Eigen::Matrix3d M = randomRotation(rng);
    const Eigen::Vector3d centres[2] = {Eigen::Vector3d(uniform(rng), uniform(rng), 0.0),
                                        Eigen::Vector3d(1.0 + uniform(rng), uniform(rng), 0.2)};
    // Seven entries per camera, centre then quaternion: A takes 0 to 6, B takes 7 to 13, and 14 is
    // the time shift.
    Eigen::VectorXd x(15);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Matrix3d look =
          util::quaternionFromWxyz(lookingAt(centres[c], P, uniform(rng))).toRotationMatrix();
      x.segment<3>(7 * c) = centres[c];
      // M is taken out of the look rotation here because `recordsAt` hands it to makeRecord again.
      x.segment<4>(7 * c + 3) =
          util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::Matrix3d(M.transpose() * look)));
    }
    x(14) = 0.0;
    const Eigen::Vector2d noise(0.01 * uniform(rng), 0.01 * uniform(rng));
    const Eigen::Vector2d velocities[2] = {Eigen::Vector2d(uniform(rng), uniform(rng)),
                                           Eigen::Vector2d(uniform(rng), uniform(rng))};
    auto recordsAt = [&](const Eigen::VectorXd& v, int c) {
      CameraPoseRecord record = makeRecord(Eigen::Vector3d::Zero(), v.segment<4>(7 * c + 3), M);
      // The centre is set directly, so a step in the quaternion entries cannot move it and the two
      // blocks of columns stay independent.
      record.centre = v.segment<3>(7 * c);
      return record;
    };
    const CameraPoseRecord a0 = recordsAt(x, 0);
    const CameraPoseRecord b0 = recordsAt(x, 1);
    // Noise on one observation keeps the rays from meeting exactly, so the derivatives are tested
    // on skew rays too. Both observations then stay fixed while `f` varies the poses.
    const Eigen::Vector2d za = project(a0, P) + noise;
    const Eigen::Vector2d zb = project(b0, P);
    auto f = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
      const CameraPoseRecord a = recordsAt(v, 0);
      const CameraPoseRecord b = recordsAt(v, 1);
      const double s = withTimeShift ? v(14) : 0.0;
      return triangulate(a, b, za + s * velocities[0], zb + s * velocities[1]);
    };
    ObservationPair pair{&a0, &b0, &za, &zb, &velocities[0], &velocities[1], true, withTimeShift};
    Eigen::Matrix<double, 3, 15> jacobian;
    // A filler no column should keep: one that is never written shows up as 7. Column 14 must
    // therefore be set to zero when there is no time shift.
    jacobian.setConstant(7.0);
    const Eigen::Vector3d point = triangulateFromObservations(pair, jacobian.data());
    EXPECT_TRUE(point.isApprox(f(x), 1e-14));
    testsupport::expectJacobianNear(f, x, 1e-6, jacobian, 1e-5);
    if (!withTimeShift) {
      EXPECT_TRUE(jacobian.col(14).isZero());
    }
  }
}

TEST(TriangulateFromObservations, LeavesTheJacobianAloneWhenNotAsked) {
  const CameraPoseRecord a = makeRecord(Eigen::Vector3d(0, 0, 0), Eigen::Vector4d(1, 0, 0, 0));
  const CameraPoseRecord b = makeRecord(Eigen::Vector3d(1, 0, 0), Eigen::Vector4d(1, 0, 0, 0));
  const Eigen::Vector2d za(0.1, 0.0);
  const Eigen::Vector2d zb(-0.15, 0.0);
  Eigen::Matrix<double, 3, 15> jacobian;
  jacobian.setConstant(7.0);
  // The first flag requests the derivatives. While it is false, neither the buffer passed below
  // nor the time-shift flag causes a write, and the velocities may be null.
  ObservationPair pair{&a, &b, &za, &zb, nullptr, nullptr, false, true};
  triangulateFromObservations(pair, jacobian.data());
  EXPECT_TRUE((jacobian.array() == 7.0).all());
}

}  // namespace
}  // namespace odometry
