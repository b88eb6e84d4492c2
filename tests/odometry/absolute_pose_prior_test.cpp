/*
 * Checks the two functions that turn a GNSS fix or an external pose into an AbsolutePosePrior. The
 * fixture feeds an Output with a three-pose trail into a state view and gives the frame a camera
 * offset; the tests then compare sampleToCamera with the same chain of matrices built from the
 * trail. They also cover a view without a trail, a missing view, the scaling of the covariances
 * and the switch for orientations.
 */
#include "odometry/absolute_pose_prior.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace odometry {
namespace {

Eigen::Matrix4d rigid(double yaw, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  m.topRightCorner<3, 1>() = translation;
  return m;
}

// Quaternion in w, x, y, z order for a turn by -angle about Z, the inverse of a turn by +angle:
// yawed(0.2) is about (0.995, 0, 0, -0.0998).
Eigen::Vector4d yawed(double angle) {
  return Eigen::Vector4d(std::cos(angle / 2), 0, 0, -std::sin(angle / 2));
}

// A view whose trail holds three poses at 1.0, 0.9 and 0.8 s, and a frame with a camera offset.
class AbsolutePosePriorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Output output;
    output.status = 2;  // tracking: the view is valid
    output.time = 1.05;
    // The current pose differs from the newest trail pose in time (1.05 against 1.0), position and
    // orientation, so a prior built from the wrong one of the two misses the expected matrix.
    output.setPosition(Eigen::Vector3d(3, 0, 0));
    output.setOrientation(yawed(0.3));
    output.setPoseTrail(std::make_shared<std::vector<PoseTrailItem>>());
    output.setPoseTrailEntry(0, Eigen::Vector3d(2, 0, 0), yawed(0.2), 1.0);
    output.setPoseTrailEntry(1, Eigen::Vector3d(1, 0.5, 0), yawed(0.1), 0.9);
    output.setPoseTrailEntry(2, Eigen::Vector3d(0, 1, 0.2), yawed(0.0), 0.8);
    view_->update(output, false);
    config_.imuToCamera = rigid(-0.4, Eigen::Vector3d(0.05, 0.1, -0.02));
    frame_.cameraConfig = &config_;
    frames_ = {&frame_};
    imuToOutput_ = rigid(0.25, Eigen::Vector3d(0.3, 0, 0.1));
  }

  Eigen::Matrix4d trailPose(int i) const {
    return util::poseToMatrix(view_->getTrailPosition(i), view_->getTrailOrientation(i));
  }

  std::unique_ptr<OutputStateView> view_ = createOutputStateView();
  tracker::FrameSetConfig::CameraConfig config_;
  tracker::Frame frame_;
  std::vector<tracker::Frame*> frames_;
  OdometryFusionParameters fusion_;
  SlamOptimizerParameters slam_;
  Eigen::Matrix4d imuToOutput_ = Eigen::Matrix4d::Identity();
};

GnssSample gnssAt(double time) {
  GnssSample sample;
  sample.time = time;
  sample.position = Eigen::Vector3d(10, 20, 30);
  sample.covariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
  return sample;
}

SampleSync::PoseSample poseAt(double time) {
  SampleSync::PoseSample sample;
  sample.time = time;
  sample.position = Eigen::Vector3d(-1, 2, 4);
  sample.orientation = Eigen::Vector4d(0.5, 0.5, -0.5, 0.5);
  sample.positionCovariance = Eigen::Matrix3d::Identity();
  sample.orientationVariance = 1.0;
  return sample;
}

// The sample's device frame at the nearest trail pose into the camera at the newest trail pose;
// a GNSS fix is taken in the output frame.
TEST_F(AbsolutePosePriorTest, CarriesTheSampleFrameIntoTheKeyFrameCamera) {
  struct Case {
    const char* name;
    double time;
    int trailIndex;
  };
  // Both times lie outside the trail's range of 0.8 to 1.0 s: 1.02 is 0.02 from entry 0, and 0.7
  // is 0.1 from entry 2. The end pose is expected as it is, without extrapolation.
  const Case cases[] = {
      {"nearest the newest trail pose", 1.02, 0},
      {"nearest the oldest trail pose", 0.7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read from right to left: device at the sample's trail pose to world, world to device at the
    // newest pose, device to camera. For index 0 the two trail poses cancel.
    const Eigen::Matrix4d expected =
        config_.imuToCamera * trailPose(0).inverse() * trailPose(c.trailIndex);
    const AbsolutePosePrior pose =
        absolutePosePriorFromExternalPose(poseAt(c.time), view_.get(), frames_, fusion_, slam_);
    ASSERT_TRUE(pose.valid);
    EXPECT_TRUE(pose.sampleToCamera.isApprox(expected.cast<float>(), 1e-6f));
    const AbsolutePosePrior gnss =
        absolutePosePriorFromGnss(gnssAt(c.time), view_.get(), frames_, fusion_, imuToOutput_);
    ASSERT_TRUE(gnss.valid);
    // The rightmost factor acts first: it brings the fix from the output frame to the IMU frame,
    // before the chain shared with external poses.
    EXPECT_TRUE(
        gnss.sampleToCamera.isApprox((expected * imuToOutput_.inverse()).cast<float>(), 1e-6f));
    EXPECT_EQ(gnss.time, c.time);
  }
  EXPECT_TRUE(absolutePosePriorFromExternalPose(poseAt(1.0), view_.get(), frames_, fusion_, slam_)
                  .sampleToCamera.isApprox(config_.imuToCamera.cast<float>(), 1e-6f))
      << "at the newest trail pose the transform is the camera's";
}

TEST_F(AbsolutePosePriorTest, GivesNoPriorWithoutATrailPose) {
  view_->update(Output(), false);  // not tracking: no trail
  const AbsolutePosePrior gnss =
      absolutePosePriorFromGnss(gnssAt(1.0), view_.get(), frames_, fusion_, imuToOutput_);
  EXPECT_FALSE(gnss.valid);
  // An invalid prior holds zero matrices, not identities, so its transform means nothing until
  // valid has been checked.
  EXPECT_EQ(gnss.positionCovariance, Eigen::Matrix3d::Zero());
  EXPECT_EQ(gnss.sampleToCamera, Eigen::Matrix4f::Zero());
  EXPECT_FALSE(
      absolutePosePriorFromExternalPose(poseAt(1.0), view_.get(), frames_, fusion_, slam_).valid);
}

// Without a view the transform is the identity for both kinds; the covariances are still scaled.
TEST_F(AbsolutePosePriorTest, ScalesCovariancesAndKeepsOrientationsOnlyForExternalPoses) {
  fusion_.gnssUncertaintyFactor = 2.0;
  const AbsolutePosePrior gnss =
      absolutePosePriorFromGnss(gnssAt(1.0), nullptr, {}, fusion_, imuToOutput_);
  // A null view, unlike a view without a trail, still gives a valid prior.
  ASSERT_TRUE(gnss.valid);
  EXPECT_EQ(gnss.position, Eigen::Vector3d(10, 20, 30));
  // The factor applies to standard deviations, so variances grow by its square: 2 * 2 * (1, 2, 3)
  // = (4, 8, 12).
  EXPECT_EQ(gnss.positionCovariance, Eigen::Matrix3d(Eigen::Vector3d(4, 8, 12).asDiagonal()));
  // Without an orientation the fields hold the identity and a zero covariance; only hasOrientation
  // tells this apart from a measured orientation.
  EXPECT_FALSE(gnss.hasOrientation);
  EXPECT_TRUE(gnss.orientation.isApprox(Eigen::Quaterniond::Identity()));
  EXPECT_EQ(gnss.orientationCovariance, Eigen::Matrix3d::Zero());
  EXPECT_EQ(gnss.sampleToCamera, Eigen::Matrix4f::Identity());

  struct Case {
    const char* name;
    bool orientationEnabled;
  };
  for (const Case& c : {Case{"orientation enabled", true}, Case{"orientation disabled", false}}) {
    SCOPED_TRACE(c.name);
    slam_.absolutePosePriorOrientationEnabled = c.orientationEnabled;
    const AbsolutePosePrior pose =
        absolutePosePriorFromExternalPose(poseAt(1.0), nullptr, {}, fusion_, slam_);
    ASSERT_TRUE(pose.valid);
    EXPECT_EQ(pose.sampleToCamera, Eigen::Matrix4f::Identity());
    // The default factor 0.01, squared in single precision.
    EXPECT_NEAR(pose.positionCovariance(0, 0), 1e-4, 1e-11);
    EXPECT_EQ(pose.positionCovariance(0, 1), 0.0);
    EXPECT_EQ(pose.hasOrientation, c.orientationEnabled);
    if (c.orientationEnabled) {
      EXPECT_TRUE(pose.orientation.isApprox(Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5)));
      // The sample's single variance of 1.0 becomes a diagonal matrix, scaled as the position is:
      // 1.0 * 0.01 * 0.01 = 1e-4.
      EXPECT_NEAR(pose.orientationCovariance(2, 2), 1e-4, 1e-11);
      EXPECT_EQ(pose.orientationCovariance(0, 2), 0.0);
    } else {
      EXPECT_TRUE(pose.orientation.isApprox(Eigen::Quaterniond::Identity()));
      EXPECT_EQ(pose.orientationCovariance, Eigen::Matrix3d::Zero());
    }
  }
}

}  // namespace
}  // namespace odometry
