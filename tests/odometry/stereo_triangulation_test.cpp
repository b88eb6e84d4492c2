/*
 * Exercises triangulateStereo on synthetic tracks whose stereo points are built from known
 * geometry. A small track builder keeps per-observation arrays in step and hands them over as one
 * input that points into the builder. The first test runs hand-made tracks through the fusion and
 * checks the return code, the fused world point and what stays unwritten on failure. The second
 * packs poses and a time shift into one vector, rebuilds the track from it for every evaluation,
 * and compares the returned Jacobians with numeric ones.
 */
#include "odometry/stereo_triangulation.hpp"

#include "odometry/track_jacobian.hpp"
#include "odometry/triangulation_input.hpp"

#include "camera_pose_records.hpp"
#include "support/numeric_jacobian.hpp"
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <vector>

namespace odometry {
namespace {

using fixtures::lookingAt;
using fixtures::makeRecord;

// Maps a point in camera axes to (x/z, y/z, 1/z), so (1, 0, 2) becomes (0.5, 0, 0.5). The depth z
// must not be zero.
Eigen::Vector3d inverseDepth(const Eigen::Vector3d& p) {
  return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
}

// A track of stereo pairs: pose k contributes observations 2k (first camera, carrying the stereo
// point) and 2k + 1 (second camera).
struct PairTrack {
  // A pose whose first record carries the stereo point of `point` (world).
  void addStereoPose(const CameraPoseRecord& first, const Eigen::Vector3d& point) {
    CameraPoseRecord record = first;
    record.hasStereoPoint = true;
    // The record's rotation takes world axes to camera axes, so the difference from the centre is
    // formed in world axes first.
    record.stereoPoint = inverseDepth(record.rotation * (point - record.centre));
    // Every pose built here gets the same covariance, so points seen from the same camera pose
    // weigh equally in the fusion.
    record.stereoPointCovariance = 1e-4 * Eigen::Matrix3d::Identity();
    addPose(record);
  }

  void addPose(const CameraPoseRecord& first) {
    // Each pose adds two records, so half the record count is the next pose number; it has to be
    // read before the loop below appends.
    const int pose = static_cast<int>(poses.size() / 2);
    CameraPoseRecord second = first;
    second.hasStereoPoint = false;
    // The 0.1 m baseline lies along the first camera's x axis; the transposed rotation brings it
    // into world axes.
    second.centre += first.rotation.transpose() * Eigen::Vector3d(0.1, 0, 0);
    for (const CameraPoseRecord* r :
         std::initializer_list<const CameraPoseRecord*>{&first, &second}) {
      poses.push_back(*r);
      indices.push_back({pose, r == &first ? 0u : 1u});
      observations.emplace_back(0.0, 0.0);
      velocities.emplace_back(0.0, 0.0);
    }
  }

  // The returned input holds pointers to this track's vectors, so the track has to outlive it.
  TriangulationInput input() const {
    TriangulationInput in;
    in.observationIndices = indices;
    in.observations = &observations;
    in.velocities = &velocities;
    in.cameraPoses = &poses;
    in.layout = 1;
    in.useStereoPoints = true;
    in.computeJacobian = true;
    in.withTimeShift = true;
    return in;
  }

  // The four vectors run in parallel: entry i of each belongs to the same observation, and addPose
  // grows them together.
  std::vector<PoseCamera> indices;
  std::vector<Eigen::Vector2d> observations;
  std::vector<Eigen::Vector2d> velocities;
  std::vector<CameraPoseRecord> poses;
};

// Ordered w, x, y, z: no rotation, so camera axes equal world axes and z is the depth.
const Eigen::Vector4d kIdentity(1, 0, 0, 0);

// The fusion averages inverse depths weighted by information, so 2 m and 4 m fuse to 2.667 m, not
// 3 m; unusable pairs contribute nothing, and without any usable pair nothing is written.
TEST(TriangulateStereo, FusesStereoPointsInInverseDepth) {
  const CameraPoseRecord origin = makeRecord(Eigen::Vector3d::Zero(), kIdentity);
  const CameraPoseRecord turned =
      makeRecord(Eigen::Vector3d(2, 0, 0), lookingAt(Eigen::Vector3d(2, 0, 0), {0.5, 0.2, 3}));
  // A sentinel no case expects as a real result: finding it afterwards shows that the output was
  // not written.
  const Eigen::Vector3d untouched(9, 9, 9);
  struct Case {
    const char* name;
    PairTrack track;
    // 0 is success, 2 a point that lies behind a camera of the track, 3 no usable stereo pair.
    int expectedCode;
    Eigen::Vector3d expectedPoint;
  };
  std::vector<Case> cases;
  {
    Case c{"one pair: its stereo point in world coordinates", {}, 0, {0.5, 0.2, 3.0}};
    c.track.addStereoPose(turned, c.expectedPoint);
    cases.push_back(c);
  }
  {
    // Equal weights give the plain mean of the inverse depths: (0.5 + 0.25) / 2 = 0.375, hence
    // 2.667 m.
    Case c{"2 m and 4 m on the axis", {}, 0, {0.0, 0.0, 1.0 / ((0.5 + 0.25) / 2.0)}};
    c.track.addStereoPose(origin, {0, 0, 2});
    c.track.addStereoPose(origin, {0, 0, 4});
    cases.push_back(c);
  }
  {
    Case c{"a first pair without stereo point only sets the anchor", {}, 0, {0.5, 0.2, 3.0}};
    c.track.addPose(origin);
    c.track.addStereoPose(turned, c.expectedPoint);
    cases.push_back(c);
  }
  {
    Case c{"a stereo point within 3 mm of its camera is ignored", {}, 0, {0.5, 0.2, 3.0}};
    c.track.addStereoPose(turned, c.expectedPoint);
    // Its inverse depth would be about 333 against roughly 0.3 for the good point, so counting it
    // would ruin the mean.
    c.track.addStereoPose(origin, {0.0, 0.0, 0.003});
    cases.push_back(c);
  }
  {
    Case c{"only a too-close stereo point", {}, 3, untouched};
    c.track.addStereoPose(origin, {0.0, 0.0, 0.003});
    cases.push_back(c);
  }
  {
    Case c{"no pose seen twice", {}, 3, untouched};
    c.track.addStereoPose(origin, {0, 0, 2});
    // Moves the second camera's observation to another pose, leaving each pose with a single
    // observation although the first record still carries a stereo point.
    c.track.indices[1].pose = 1;
    cases.push_back(c);
  }
  {
    // Infinite information along the ray would make the fused point non-finite.
    Case c{"a singular covariance", {}, 3, untouched};
    c.track.addStereoPose(origin, {0, 0, 2});
    c.track.poses[0].stereoPointCovariance = Eigen::Vector3d(1e-4, 1e-4, 0.0).asDiagonal();
    cases.push_back(c);
  }
  {
    Case c{"behind another camera of the track", {}, 2, {0.0, 0.0, 2.0}};
    c.track.addStereoPose(origin, c.expectedPoint);
    // This camera sits at z = 3 looking along +z, so the point at z = 2 has depth -1 in it. Unlike
    // code 3, code 2 still leaves the fused point in the output.
    c.track.addPose(makeRecord(Eigen::Vector3d(0, 0, 3), kIdentity));
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StereoTriangulationWork work;
    TriangulatedPoint out;
    out.point = untouched;
    out.timeShiftJacobian = untouched;
    EXPECT_EQ(triangulateStereo(c.track.input(), out, work, /*withTimeShift=*/true, nullptr),
              c.expectedCode);
    EXPECT_TRUE(out.point.isApprox(c.expectedPoint, 1e-9)) << out.point.transpose();
    // Any failure, code 2 included, must leave the Jacobians empty and the time shift derivative
    // as it was.
    if (c.expectedCode != 0) {
      EXPECT_TRUE(out.positionJacobians.empty());
      EXPECT_EQ(out.timeShiftJacobian, untouched);
    }
  }
}

// OdometryParameters per pose: its position, its quaternion (turning the camera about the IMU,
// which sits off the camera), and one time shift that moves each stored stereo point by its
// derivative times the pair's velocities. Entries of second observations stay zero.
TEST(TriangulateStereo, DerivativesMatchFiniteDifferences) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 8; ++trial) {
    const bool withTimeShift = trial != 3;
    // A pair without a stereo point among usable ones: the others keep their own columns.
    const int withoutStereoPoint = trial == 5 ? 1 : -1;
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    const int poseCount = 2 + trial % 3;
    // P has z of at least 3 and the camera centres at most 0.3, so the point stays well ahead of
    // every camera.
    const Eigen::Vector3d P(uniform(rng), uniform(rng), 4.0 + uniform(rng));
    const Eigen::Matrix3d M = fixtures::randomRotation(rng);
    const Eigen::Vector3d t = 0.1 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
    // Pose k owns entries 7k to 7k + 6, position before quaternion, and the time shift comes last:
    // with three poses it is entry 21 of 22.
    Eigen::VectorXd x(7 * poseCount + 1);
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Matrix3d> covariances;
    std::vector<Eigen::Matrix<double, 3, 4>> derivatives;
    for (int k = 0; k < poseCount; ++k) {
      const Eigen::Vector3d centre(uniform(rng), uniform(rng), 0.3 * uniform(rng));
      const Eigen::Matrix3d look =
          util::quaternionFromWxyz(lookingAt(centre, P, uniform(rng))).toRotationMatrix();
      x.segment<3>(7 * k) = centre + look.transpose() * t;
      // M times this body rotation gives look back, as the position above is the camera centre
      // shifted by t in camera axes.
      x.segment<4>(7 * k + 3) =
          util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::Matrix3d(M.transpose() * look)));
      // Each pose's stereo point misses P a little, so the weights matter.
      const Eigen::Vector3d local =
          look * (P - centre) + 0.05 * Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
      points.push_back(inverseDepth(local));
      Eigen::Matrix3d root = Eigen::Matrix3d::Identity();
      for (Eigen::Index i = 0; i < 9; ++i) root(i) += 0.5 * uniform(rng);
      // A matrix times its own transpose is symmetric with no negative variance, and its
      // off-diagonal terms couple the coordinates in the weighting.
      covariances.push_back(1e-4 * root * root.transpose());
      Eigen::Matrix<double, 3, 4> derivative;
      for (Eigen::Index i = 0; i < 12; ++i) derivative(i) = uniform(rng);
      derivatives.push_back(derivative);
    }
    // At zero shift the stored points are used unchanged.
    x(7 * poseCount) = 0.0;
    std::vector<Eigen::Vector2d> velocities;
    for (int i = 0; i < 2 * poseCount; ++i) velocities.emplace_back(uniform(rng), uniform(rng));

    auto trackAt = [&](const Eigen::VectorXd& v) {
      PairTrack track;
      for (int k = 0; k < poseCount; ++k) {
        const CameraPoseRecord record =
            makeRecord(v.segment<3>(7 * k), v.segment<4>(7 * k + 3), M, t);
        // addStereoPose would recompute the stereo point from the moved pose and cancel the very
        // dependence being measured, so the point is stored separately and kept fixed in camera
        // axes.
        track.addPose(record);
        CameraPoseRecord& first = track.poses[2 * k];
        first.hasStereoPoint = k != withoutStereoPoint;
        // The four columns of the derivative go with the x and y velocity of the first camera,
        // then of the second.
        const Eigen::Vector4d rates(velocities[2 * k].x(),
                                    velocities[2 * k].y(),
                                    velocities[2 * k + 1].x(),
                                    velocities[2 * k + 1].y());
        first.stereoPoint = points[k] + derivatives[k] * rates * v(7 * poseCount);
        first.stereoPointJacobian = derivatives[k];
        first.stereoPointCovariance = covariances[k];
      }
      // Replaces the zeros addPose stored with the velocities used in the rates above; both must
      // agree for the time shift derivative to match.
      track.velocities = velocities;
      return track;
    };
    StereoTriangulationWork work;
    // The work object is shared by all evaluations of a trial, so results must not depend on what
    // an earlier call left in it.
    auto f = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
      const PairTrack track = trackAt(v);
      TriangulatedPoint out;
      triangulateStereo(track.input(), out, work, withTimeShift, nullptr);
      return out.point;
    };
    const PairTrack track = trackAt(x);
    TriangulatedPoint out;
    ASSERT_EQ(triangulateStereo(track.input(), out, work, withTimeShift, nullptr), 0);
    // There is one Jacobian per observation, not per pose; a pose's derivatives sit at its first
    // observation, 2k.
    ASSERT_EQ(out.positionJacobians.size(), 2u * poseCount);
    Eigen::MatrixXd analytic(3, 7 * poseCount + 1);
    for (int k = 0; k < poseCount; ++k) {
      analytic.middleCols<3>(7 * k) = out.positionJacobians[2 * k];
      analytic.middleCols<4>(7 * k + 3) = out.orientationJacobians[2 * k];
      EXPECT_TRUE(out.positionJacobians[2 * k + 1].isZero());
      EXPECT_TRUE(out.orientationJacobians[2 * k + 1].isZero());
    }
    analytic.col(7 * poseCount) = out.timeShiftJacobian;
    if (withTimeShift) {
      testsupport::expectJacobianNear(f, x, 1e-6, analytic, 1e-5);
    } else {
      EXPECT_TRUE(out.timeShiftJacobian.isZero());
      // The rebuilt track moves its stereo points with the last entry whatever the flag says, so
      // that entry is held at zero and only the pose columns are compared.
      testsupport::expectJacobianNear(
          [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
            Eigen::VectorXd full = x;
            full.head(7 * poseCount) = v;
            return f(full);
          },
          x.head(7 * poseCount),
          1e-6,
          analytic.leftCols(7 * poseCount),
          1e-5);
    }
  }
}

}  // namespace
}  // namespace odometry
