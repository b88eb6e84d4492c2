/*
 * Checks how filter results, kept in the odometry frame, are carried into the frame of the SLAM
 * map. A test feeds update() the camera pose of a key frame in both frames, and fillOutput() then
 * applies the resulting transform to the filter state while taking times from the state index.
 * Until a correction is accepted the transform is the identity, so the output equals the filter.
 * The camera transform has to be set before a camera pose is requested.
 */
#include "odometry/slam_odometry_coordinate_transformer.hpp"

#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "util/pose_math.hpp"

#include "support/default_parameters.hpp"
#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace odometry {
namespace {

// Filter orientation of a device turned by `angle` about world z.
Eigen::Vector4d yawed(double angle) {
  // Quaternions are stored w first and rotate world vectors into the device frame, the inverse of
  // the device's own turn, hence the minus sign. For 0.4 this gives (0.980, 0, 0, -0.199).
  return Eigen::Vector4d(std::cos(angle / 2), 0, 0, -std::sin(angle / 2));
}

// Maps p to R p + t. The yaw is positive here, unlike in yawed(), because this builds the
// transform itself and not a world-to-device orientation.
Eigen::Matrix4d rigid(double yaw, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  m.topRightCorner<3, 1>() = translation;
  return m;
}

// A moving, turning filter with a trail of two poses and a state index of three frames.
class TransformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is copied out, edited by layout index and written back in one piece, so values not
    // set below keep what createEKF gave them.
    ekf_ = createEKF(support::ekfParameters());
    Eigen::VectorXd state = ekf_->state();
    const EkfStateLayout& layout = ekf_->layout();
    // Index -1 addresses the current pose, 0 and 1 the trail. Trail pose 0 repeats the current
    // pose, which fits the equal times given to index poses 0 and 1 below.
    state.segment<3>(layout.positionIndex(-1)) = Eigen::Vector3d(3, 1, 0.5);
    state.segment<3>(layout.index(EkfVariable::VEL)) = Eigen::Vector3d(1, 0.5, 0);
    state.segment<4>(layout.orientationIndex(-1)) = yawed(0.4);
    state.segment<3>(layout.positionIndex(0)) = Eigen::Vector3d(3, 1, 0.5);
    state.segment<4>(layout.orientationIndex(0)) = yawed(0.4);
    state.segment<3>(layout.positionIndex(1)) = Eigen::Vector3d(2.9, 0.95, 0.5);
    state.segment<4>(layout.orientationIndex(1)) = yawed(0.35);
    ekf_->setState(state);
    index_ = std::make_unique<EkfStateIndex>(support::defaultParameters());  // starts with one pose
    // Frames are added at the front, so this pose ends up as index pose 2 and the times read 1.0,
    // 1.0, 0.9 from newest to oldest.
    index_->poses[0].time = 0.9;
    index_->addFrame(1, 1.0);
    index_->addFrame(2, 1.0);
    transformer_ = createSlamOdometryCoordinateTransformer(support::ekfParameters());
    transformer_->setImuToCamera(imuToCamera_);
  }

  std::unique_ptr<EKF> ekf_;
  std::unique_ptr<EkfStateIndex> index_;
  std::unique_ptr<SlamOdometryCoordinateTransformer> transformer_;
  const Eigen::Matrix4d imuToCamera_ = rigid(0.3, Eigen::Vector3d(0.1, -0.05, 0.02));
};

TEST_F(TransformerTest, OutputsTheFilterItselfWithoutSlamResults) {
  Output output;
  transformer_->fillOutput(*ekf_, *index_, output);
  EXPECT_TRUE(output.getPosition().isApprox(ekf_->getPosition(), 1e-12));
  EXPECT_THAT(output.getOrientation(), testsupport::IsNearQuaternion(yawed(0.4), 1e-12));
  EXPECT_TRUE(output.getVelocity().isApprox(ekf_->getVelocity(), 1e-12));
  EXPECT_TRUE(output.getPositionCovariance().isApprox(ekf_->getPositionCovariance(), 1e-9));
  // Three index poses give two trail items, since the first is the current pose. The assertion
  // stops the test before the loop could read past a shorter trail.
  ASSERT_EQ(output.poseTrailSize(), 2u);
  for (int j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(output.poseTrailPosition(j).isApprox(ekf_->getTrailPosition(j), 1e-12));
    EXPECT_THAT(output.poseTrailOrientation(j),
                testsupport::IsNearQuaternion(ekf_->getTrailOrientation(j), 1e-12));
    EXPECT_EQ(output.poseTrailTime(j), index_->getTime(j + 1));
  }
  // Index poses 0 and 1 share their time, as while the visual chain runs.
  EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
  EXPECT_EQ(transformer_->odometryToSlamPoint(Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d(1, 2, 3));
}

// A key frame whose map pose differs from its odometry pose by `correction` (map to odometry).
TEST_F(TransformerTest, ReplacesTheTransformOnlyForCorrectionsAboveTheThreshold) {
  struct Case {
    const char* name;
    Eigen::Matrix4d correction;
    bool replaced;
  };
  // The shift of the key frame's camera centre decides, not the turn: (0.03, 0.04, 0) is exactly
  // 0.05 m long and is still ignored, while 0.06 m is enough.
  const Case cases[] = {
      {"0.05 m", rigid(0, Eigen::Vector3d(0.03, 0.04, 0)), false},
      {"0.06 m", rigid(0, Eigen::Vector3d(0, 0.06, 0)), true},
      {"a turn about the key frame's centre", rigid(0.2, Eigen::Vector3d::Zero()), false},
      {"a turn and a shift", rigid(0.2, Eigen::Vector3d(1, -2, 0.5)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transformer for each case, so that a transform accepted earlier cannot carry over into
    // a case that expects the identity.
    const auto transformer = createSlamOdometryCoordinateTransformer(support::ekfParameters());
    // The key frame's camera sits at the odometry origin, so a turn does not move its centre.
    transformer->setImuToCamera(Eigen::Matrix4d::Identity());
    const Eigen::Matrix4d odometryPose = Eigen::Matrix4d::Identity();
    // Both poses are world-to-camera, so inverse(odometry pose) * map pose leaves the correction
    // as the map-to-odometry transform.
    transformer->update(odometryPose, odometryPose * c.correction);
    const Eigen::Matrix4d expected = c.replaced ? c.correction : Eigen::Matrix4d::Identity();
    EXPECT_TRUE(transformer->slamToOdometry().isApprox(expected, 1e-12));
    EXPECT_TRUE((transformer->slamToOdometry() * transformer->odometryToSlam())
                    .isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  }
}

// After a replacement the whole output (pose, trail, velocity, points) moves by the correction.
TEST_F(TransformerTest, MovesTheOutputByTheLatestCorrection) {
  const Eigen::Matrix4d keyFrame = transformer_->odometryCameraPose(*ekf_, 1);
  const Eigen::Matrix4d correction = rigid(0.3, Eigen::Vector3d(0.5, -1, 0.2));
  // Right-multiplying makes the map pose go from map to odometry first and then into the camera,
  // so the key frame's own pose cancels out of the transform.
  transformer_->update(keyFrame, keyFrame * correction);
  const Eigen::Matrix4d odometryToSlam = transformer_->odometryToSlam();
  // Stops here if the correction was not taken over, as the comparisons below would then fail for
  // that reason alone.
  ASSERT_TRUE(odometryToSlam.isApprox(correction.inverse(), 1e-12));
  const Eigen::Matrix3d rotation = odometryToSlam.topLeftCorner<3, 3>();

  Output output;
  transformer_->fillOutput(*ekf_, *index_, output);
  const Eigen::Vector3d point(4, 5, 6);
  EXPECT_TRUE(transformer_->odometryToSlamPoint(point).isApprox(
      (odometryToSlam * point.homogeneous()).head<3>(), 1e-12));
  EXPECT_TRUE(
      output.getPosition().isApprox(transformer_->odometryToSlamPoint(ekf_->getPosition()), 1e-12));
  // Velocity is a direction, so only the rotation applies; adding the translation would be an
  // error.
  EXPECT_TRUE(output.getVelocity().isApprox(rotation * ekf_->getVelocity(), 1e-12));
  // The map is turned by -0.3 about z relative to the odometry frame.
  EXPECT_THAT(output.getOrientation(), testsupport::IsNearQuaternion(yawed(0.4 - 0.3), 1e-12));
  ASSERT_EQ(output.poseTrailSize(), 2u);
  // Trail item 1 is used because item 0 equals the current pose and could not show that the trail
  // is transformed from its own poses.
  EXPECT_TRUE(output.poseTrailPosition(1).isApprox(
      transformer_->odometryToSlamPoint(ekf_->getTrailPosition(1)), 1e-12));
  EXPECT_THAT(output.poseTrailOrientation(1),
              testsupport::IsNearQuaternion(yawed(0.35 - 0.3), 1e-12));
  // A covariance turns on both sides, R C R^T, and does not depend on the translation.
  EXPECT_TRUE(output.getPositionCovariance().isApprox(
      rotation * ekf_->getPositionCovariance() * rotation.transpose(), 1e-9));
}

// Uses no fixture, because SetUp() would set the camera transform whose absence is tested. Each
// death statement runs in a child process, so the second check starts from an unchanged
// transformer.
TEST(SlamOdometryCoordinateTransformer, NeedsTheCameraTransformForTrailPoses) {
  const auto ekf = createEKF(support::ekfParameters());
  const auto transformer = createSlamOdometryCoordinateTransformer(support::ekfParameters());
  EXPECT_DEATH(transformer->odometryCameraPose(*ekf, 0),
               "Quillmere ERROR: .*slam_odometry_coordinate_transformer");
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  EXPECT_DEATH(transformer->odometryToSlamTrailPose(*ekf, 0, position, orientation),
               "Quillmere ERROR: .*slam_odometry_coordinate_transformer");
}

}  // namespace
}  // namespace odometry
