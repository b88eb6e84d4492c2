/*
 * Checks that a track triangulator turns camera poses and image observations into the right 3D
 * point, return code and derivatives. One part builds a stereo track whose rays and stored stereo
 * points disagree, so the answer reveals which method the parameter switches picked. The rest runs
 * the linear method through a fixture, first on hand-placed rays, some without a solution, then on
 * random geometries whose returned derivatives are compared with finite differences of the point
 * itself. The inputs hold pointers to the observations, velocities and poses, so those vectors
 * must outlive each call.
 */
#include "odometry/track_triangulator.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "odometry/track_jacobian.hpp"
#include "tracker/debug_visualizer.hpp"

#include "camera_pose_records.hpp"
#include "support/default_parameters.hpp"
#include "support/numeric_jacobian.hpp"
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace odometry {
namespace {

using fixtures::lookingAt;
using fixtures::makeRecord;
using fixtures::project;

// Keeps the points handed to the visualizer so that a test can count and compare them; the other
// callbacks are empty because no test here looks at them.
class PointRecorder final : public DebugVisualizer {
 public:
  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addTriangulatedPoint(const Eigen::Vector3f& point) override { points.push_back(point); }
  std::vector<Eigen::Vector3f> points;
};

// A track seen by a stereo pair at two poses: the rays meet at `point`, while each pose's stored
// stereo point says `stereoPoint`, so the methods give different answers.
struct StereoTrack {
  // The body can use `point` and `stereoPoint` although they are declared further down, because
  // default member initialisers run before the constructor body.
  StereoTrack() {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    const Eigen::Vector3d centres[4] = {{0, 0, 0}, {0.1, 0, 0}, {1, 0, 0}, {1.1, 0, 0}};
    for (int i = 0; i < 4; ++i) {
      // Records 0 and 1 are cameras 0 and 1 of pose 0, records 2 and 3 the same cameras of pose 1.
      indices.push_back({i / 2, static_cast<std::size_t>(i % 2)});
      poses.push_back(makeRecord(centres[i], identity));
      observations.push_back(project(poses.back(), point));
      velocities.emplace_back(0.0, 0.0);
    }
    // Only the camera 0 record of each pose carries a stereo point. Both encode the same world
    // point, so fusing them should give that point back whatever their weights.
    for (int i : {0, 2}) {
      poses[i].hasStereoPoint = true;
      const Eigen::Vector3d local = stereoPoint - poses[i].centre;
      // Stored as (x/z, y/z, 1/z) in the camera's own frame; with identity orientation,
      // subtracting the centre is enough to get there. For record 2 at (1, 0, 0) the local point
      // is (-0.6, 0.1, 3), stored as (-0.2, 0.033, 0.333).
      poses[i].stereoPoint =
          Eigen::Vector3d(local.x() / local.z(), local.y() / local.z(), 1 / local.z());
      poses[i].stereoPointCovariance = 1e-4 * Eigen::Matrix3d::Identity();
    }
  }

  // The result points into this track's vectors, so the track must stay alive and unchanged while
  // the input is used.
  TriangulationInput input(bool useStereoPoints) const {
    TriangulationInput in;
    in.observationIndices = indices;
    in.observations = &observations;
    in.velocities = &velocities;
    in.cameraPoses = &poses;
    in.layout = 0;
    in.useStereoPoints = useStereoPoints;
    in.computeJacobian = true;
    in.withTimeShift = true;
    return in;
  }

  Eigen::Vector3d point{0.5, 0.1, 2.0};
  Eigen::Vector3d stereoPoint{0.4, 0.1, 3.0};
  std::vector<PoseCamera> indices;
  std::vector<Eigen::Vector2d> observations;
  std::vector<Eigen::Vector2d> velocities;
  std::vector<CameraPoseRecord> poses;
};

// The switches choose the method: stereo fusion returns the stored stereo point, the linear method
// the rays' meeting point, and Gauss-Newton with no iterations reports no convergence.
TEST(TrackTriangulator, ChoosesTheMethodFromTheSwitches) {
  struct Case {
    const char* name;
    bool independentStereo;
    bool linear;
    bool useStereoPoints;
    int expectedCode;
    bool expectStereoPoint;
  };
  const Case cases[] = {
      {"defaults, no stereo points: Gauss-Newton", true, false, false, 4, false},
      {"stereo points win over the linear switch", true, true, true, 0, true},
      {"without independent stereo: linear", false, true, true, 0, false},
      {"without independent stereo or linear: Gauss-Newton", false, false, true, 4, false},
  };
  const StereoTrack track;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryTriangulationParameters parameters;
    parameters.useIndependentStereoTriangulation = c.independentStereo;
    parameters.useLinearTriangulation = c.linear;
    // Set for every row, so the rows expecting code 0 also show that their methods do not depend
    // on this count.
    parameters.triangulationGaussNewtonIterations = 0;
    const auto triangulator = createTrackTriangulator(
        parameters, EkfStateLayout(support::defaultPart<OdometryTrailParameters>()));
    TriangulatedPoint out;
    EXPECT_EQ(triangulator->triangulate(track.input(c.useStereoPoints), out, nullptr),
              c.expectedCode);
    if (c.expectedCode != 0) continue;
    // The two candidates lie a whole unit apart in depth, so the tight tolerance cannot mistake
    // one for the other.
    const Eigen::Vector3d& expected = c.expectStereoPoint ? track.stereoPoint : track.point;
    EXPECT_TRUE(out.point.isApprox(expected, 1e-9)) << out.point.transpose();
  }
}

class LinearTriangulation : public ::testing::Test {
 protected:
  LinearTriangulation() {
    parameters_.useLinearTriangulation = true;
    triangulator_ = createTrackTriangulator(
        parameters_, EkfStateLayout(support::defaultPart<OdometryTrailParameters>()));
  }

  int triangulate(const std::vector<CameraPoseRecord>& poses,
                  const std::vector<Eigen::Vector2d>& observations,
                  TriangulatedPoint& out,
                  DebugVisualizer* visualizer = nullptr) {
    // The finite-difference test moves its observations by this same velocity; change both
    // together or the time-shift column stops matching. The vector is a member, refilled on each
    // call, because the input keeps only its address.
    velocities_.assign(poses.size(), Eigen::Vector2d(0.2, -0.1));
    TriangulationInput input;
    // All observations claim the same pose and camera, so only the records in `cameraPoses` can
    // tell them apart.
    input.observationIndices.assign(poses.size(), PoseCamera{0, 0});
    input.observations = &observations;
    input.velocities = &velocities_;
    input.cameraPoses = &poses;
    input.computeJacobian = true;
    input.withTimeShift = true;
    return triangulator_->triangulate(input, out, visualizer);
  }

  OdometryTriangulationParameters parameters_;
  std::unique_ptr<TrackTriangulator> triangulator_;
  std::vector<Eigen::Vector2d> velocities_;
};

// Exact rays meet at their point; a point behind one camera is still written (code 2); rays that
// leave the depth undetermined fail instead of giving a huge or non-finite point.
TEST_F(LinearTriangulation, PlacesThePointNearestTheRaysAndRefusesDegenerateSystems) {
  const Eigen::Vector4d identity(1, 0, 0, 0);
  const CameraPoseRecord a = makeRecord(Eigen::Vector3d(0, 0, 0), identity);
  const CameraPoseRecord b = makeRecord(Eigen::Vector3d(1, 0, 0), identity);
  // Looks back along −z from (0.5, 0, 5), so a point between the cameras is in front of it too.
  CameraPoseRecord facing = makeRecord(Eigen::Vector3d(0.5, 0, 5), Eigen::Vector4d(0, 1, 0, 0));
  const Eigen::Vector3d meeting(0.5, 0.0, 2.0);
  // In front of `a` and `b` at depth 7, but at depth 5 - 7 = -2 for `facing`. It sits on that
  // camera's optical axis, so the third ray's line still passes through it and the system stays
  // solvable.
  const Eigen::Vector3d beyond(0.5, 0.0, 7.0);
  struct Case {
    const char* name;
    std::vector<CameraPoseRecord> poses;
    std::vector<Eigen::Vector2d> observations;
    int expectedCode;
    Eigen::Vector3d expectedPoint;
  };
  // Rows with code 3 give no expected point, since the loop moves on before reading it.
  const Case cases[] = {
      {"two rays meeting at (0.5, 0, 2)",
       {a, b},
       {project(a, meeting), project(b, meeting)},
       0,
       meeting},
      {"behind the third camera, still written",
       {a, b, facing},
       {project(a, beyond), project(b, beyond), project(facing, beyond)},
       2,
       beyond},
      {"parallel rays", {a, b}, {{0.1, 0.0}, {0.1, 0.0}}, 3, {}},
      {"no observation", {}, {}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriangulatedPoint out;
    // A marker value that no row expects, so a write on failure would show.
    out.point = Eigen::Vector3d(9, 9, 9);
    PointRecorder recorder;
    EXPECT_EQ(triangulate(c.poses, c.observations, out, &recorder), c.expectedCode);
    if (c.expectedCode == 3) {
      EXPECT_EQ(out.point, Eigen::Vector3d(9, 9, 9));
      EXPECT_TRUE(recorder.points.empty());
      continue;
    }
    EXPECT_TRUE(out.point.isApprox(c.expectedPoint, 1e-12)) << out.point.transpose();
    // Code 2 must reach the visualizer as well as code 0. The assertion stops the test here,
    // before `points[0]` could be read from an empty vector.
    ASSERT_EQ(recorder.points.size(), 1u);
    EXPECT_TRUE(recorder.points[0].isApprox(c.expectedPoint.cast<float>()));
  }
}

// OdometryParameters per observation: the camera centre (3), the orientation quaternion acting on
// the ray only (4: the centre's motion through the IMU-to-camera translation is deliberately left
// out), and one shared time shift moving every observation along its velocity.
TEST_F(LinearTriangulation, DerivativesMatchFiniteDifferences) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    // Cycles through 2, 3 and 4 observations.
    const int n = 2 + trial % 3;
    const Eigen::Vector3d P(uniform(rng), uniform(rng), 5.0);
    const Eigen::Matrix3d M = fixtures::randomRotation(rng);
    // Seven entries per observation, centre then quaternion, with the shared time shift last: for
    // n = 2 that is 15 entries, the shift at index 14.
    Eigen::VectorXd x(7 * n + 1);
    for (int i = 0; i < n; ++i) {
      const Eigen::Vector3d centre(uniform(rng), uniform(rng), 0.3 * uniform(rng));
      const Eigen::Matrix3d look =
          util::quaternionFromWxyz(lookingAt(centre, P, uniform(rng))).toRotationMatrix();
      x.segment<3>(7 * i) = centre;
      // The camera rotation is M R(q), so R(q) = Mᵀ look makes the camera face P. P is at depth 5
      // and the centres stay within 0.3 of z = 0, which keeps it in front.
      x.segment<4>(7 * i + 3) =
          util::wxyzFromQuaternion(Eigen::Quaterniond(Eigen::Matrix3d(M.transpose() * look)));
    }
    x(7 * n) = 0.0;
    auto posesAt = [&](const Eigen::VectorXd& v) {
      std::vector<CameraPoseRecord> poses;
      for (int i = 0; i < n; ++i) {
        poses.push_back(makeRecord(
            Eigen::Vector3d::Zero(), v.segment<4>(7 * i + 3), M, Eigen::Vector3d(0.05, 0.0, 0.02)));
        // Overwrites the centre derived from the orientation and the translation. Otherwise a step
        // in the quaternion would also move the centre, a term the analytic derivatives omit.
        poses.back().centre = v.segment<3>(7 * i);
      }
      return poses;
    };
    std::vector<Eigen::Vector2d> observations;
    for (const CameraPoseRecord& pose : posesAt(x)) {
      // The noise keeps the rays from meeting exactly, so derivative terms that scale with the
      // residual do not vanish and are tested too.
      observations.push_back(project(pose, P) + 0.01 * Eigen::Vector2d(uniform(rng), uniform(rng)));
    }
    auto f = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
      std::vector<Eigen::Vector2d> moved = observations;
      for (auto& z : moved) z += v(7 * n) * Eigen::Vector2d(0.2, -0.1);
      TriangulatedPoint out;
      triangulate(posesAt(v), moved, out);
      return out.point;
    };
    TriangulatedPoint out;
    ASSERT_EQ(triangulate(posesAt(x), observations, out), 0);
    Eigen::MatrixXd analytic(3, 7 * n + 1);
    for (int i = 0; i < n; ++i) {
      analytic.middleCols<3>(7 * i) = out.positionJacobians[i];
      // Each quaternion component is its own entry of x, so these four columns are derivatives by
      // the raw components, not by a rotation angle.
      analytic.middleCols<4>(7 * i + 3) = out.orientationJacobians[i];
    }
    analytic.col(7 * n) = out.timeShiftJacobian;
    testsupport::expectJacobianNear(f, x, 1e-6, analytic, 1e-5);
  }
}

}  // namespace
}  // namespace odometry
