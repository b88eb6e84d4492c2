/*
 * Checks camera poses derived from a filter state against the transform worked out by hand, and
 * the test for points lying behind a camera. Poses are written into the filter's state vector, a
 * rig supplies one IMU-to-camera transform per camera, and each computed record is compared with
 * the same composition done directly in Eigen. The single-camera helper is held to the same
 * records, so both routes to a camera pose must agree. The depth test needs no filter and uses two
 * hand-made cameras facing each other.
 */
#include "odometry/camera_poses.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "util/pose_math.hpp"

#include "camera_rig.hpp"
#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

// A camera record must map a world point to where the pose and the IMU-to-camera transform put it
// (M R(q) (X − p) + t), at the current pose and at trail poses, and carry M ∂R/∂q.
TEST(ComputeCameraPoses, PlacesEachCameraAtItsPose) {
  OdometryTrailParameters trail;
  trail.cameraTrailLength = 3;
  const auto ekf = createEKF(support::ekfParameters(trail));
  Eigen::VectorXd state = ekf->state();
  const Eigen::Vector3d positions[] = {{1, 2, 3}, {-1, 0.5, 0}, {0, 0, -2}};
  const Eigen::Vector4d orientations[] = {
      util::wxyzFromQuaternion(
          Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()))),
      util::wxyzFromQuaternion(
          Eigen::Quaterniond(Eigen::AngleAxisd(-0.7, Eigen::Vector3d(1, 1, 0).normalized()))),
      Eigen::Vector4d(1, 0, 0, 0)};
  // Layout index -1 is the current pose and 0 upwards are trail slots, so pose k sits at k - 1:
  // pose 0 is current, pose 2 is trail slot 1.
  for (int k = 0; k < 3; ++k) {
    state.segment<3>(ekf->layout().positionIndex(k - 1)) = positions[k];
    state.segment<4>(ekf->layout().orientationIndex(k - 1)) = orientations[k];
  }
  // The edits above were made on a copy, so the filter sees them only after this call.
  ekf->setState(state);
  Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
  turned.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.2, -1, 0.4).normalized()).toRotationMatrix();
  turned.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.1, 0.02);
  fixtures::CameraRig rig;
  rig.add(Eigen::Matrix4d::Identity());
  rig.add(turned);

  // Pairs are {pose, camera}, deliberately out of pose order and with pose 0 seen by both cameras:
  // record i must belong to observation i.
  const std::vector<PoseCamera> observations = {{0, 0}, {0, 1}, {2, 1}, {1, 0}};
  // Starts one longer than the observations, so the size check shows that old contents are
  // replaced.
  std::vector<CameraPoseRecord> records(5);
  computeCameraPoses(*ekf, rig.frames, observations, records);
  ASSERT_EQ(records.size(), observations.size());
  const Eigen::Vector3d X(0.4, -2.0, 5.0);
  for (std::size_t i = 0; i < observations.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "observation " << i);
    const int k = observations[i].pose;
    const Eigen::Matrix4d imuToCamera = rig.frames[observations[i].camera]->getImuToCamera();
    const Eigen::Matrix3d M = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d expected =
        M * util::quaternionToRotationMatrix(orientations[k]) * (X - positions[k]) +
        imuToCamera.topRightCorner<3, 1>();
    const CameraPoseRecord& record = records[i];
    EXPECT_TRUE((record.rotation * (X - record.centre)).isApprox(expected, 1e-12));
    EXPECT_FALSE(record.hasStereoPoint);
    Eigen::Matrix3d R;
    std::array<Eigen::Matrix3d, 4> derivatives;
    util::quaternionToRotationMatrixDerivative(orientations[k], R, derivatives);
    for (int m = 0; m < 4; ++m)
      EXPECT_TRUE(record.rotationDerivatives[m].isApprox(M * derivatives[m]));
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    trailCameraPose(*ekf, rig.frames, k, observations[i].camera, centre, rotation);
    // Exact equality, unlike the tolerances above: both functions must yield bit-identical values.
    EXPECT_EQ(centre, record.centre);
    EXPECT_EQ(rotation, record.rotation);
  }
  // With the identity transform the camera is the IMU.
  EXPECT_TRUE(records[0].centre.isApprox(positions[0]));
  EXPECT_TRUE(records[0].rotation.isApprox(util::quaternionToRotationMatrix(orientations[0])));

  computeCameraPoses(*ekf, rig.frames, {}, records);
  EXPECT_TRUE(records.empty());
  // The rig holds cameras 0 and 1, so index 2 must throw.
  EXPECT_THROW(computeCameraPoses(*ekf, rig.frames, {{0, 2}}, records), std::out_of_range);
}

TEST(IsPointBehindAnyCamera, CountsZeroDepthAsInFront) {
  CameraPoseRecord forward;
  forward.rotation.setIdentity();
  CameraPoseRecord backward = forward;
  // A half turn about x: this camera looks down from z = 4, giving a point depth 4 - z.
  backward.rotation = Eigen::Vector3d(1, -1, -1).asDiagonal();
  backward.centre = Eigen::Vector3d(0, 0, 4);
  struct Case {
    Eigen::Vector3d point;
    bool behind;
  };
  // At z = 5 the second camera's depth is -1, hence behind; at z = 4 it is 0, which still counts
  // as in front.
  const Case cases[] = {{{0, 0, 2}, false},
                        {{0, 0, 4}, false},
                        {{0, 0, 0}, false},
                        {{0, 0, 5}, true},
                        {{0, 0, -1}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.point.transpose());
    EXPECT_EQ(isPointBehindAnyCamera(c.point, {forward, backward}), c.behind);
  }
  // With no cameras nothing can be behind, even for a point rejected above.
  EXPECT_FALSE(isPointBehindAnyCamera(Eigen::Vector3d(0, 0, -1), {}));
}

}  // namespace
}  // namespace odometry
