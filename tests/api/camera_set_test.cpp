#include "api/camera_set.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Calibrations =
    std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>>;

// Camera n's transform has n + 1 in every element of rows 0 to 2, so cameras and rows are told
// apart.
Calibrations twoCameras() {
  Calibrations calibrations(2);
  for (size_t n = 0; n < calibrations.size(); ++n) {
    calibrations[n].imuToCamera.topRows<3>().setConstant(static_cast<double>(n + 1));
    calibrations[n].shutterRollTimeSeconds = 0.01 * static_cast<double>(n + 1);
    calibrations[n].rollingShutterLeftToRight = n == 1;
  }
  return calibrations;
}

TEST(CreateCameraSet, AveragesTheTimeShiftsWhenTheSecondCameraHasOne) {
  struct Case {
    const char* name;
    double first;
    double second;
    double expected;
    bool warns;
  };
  const Case cases[] = {
      {"second only", 0.0, 0.02, 0.01, true},
      {"both equal", 0.02, 0.02, 0.02, false},
      {"both different", 0.01, 0.03, 0.02, false},
      {"first only", 0.01, 0.0, 0.01, false},
      {"neither", 0.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.odometry.imuToCameraShiftSeconds = c.first;
    parameters.odometry.secondImuToCameraShiftSeconds = c.second;
    testing::internal::CaptureStderr();
    api::createCameraSet(twoCameras(), {1.0, 1.0}, parameters);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(parameters.odometry.imuToCameraShiftSeconds, c.expected);
    EXPECT_EQ(warnings,
              c.warns ? "Quillmere WARN: Time shift provided only for second camera.\n" : "");
  }
}

TEST(CreateCameraSet, TiesTheOutputToCameraZeroAndFlipsCameraOne) {
  struct Case {
    const char* name;
    bool outputCameraPose;
    bool stereoFlipHack;
  };
  const Case cases[] = {
      {"neither", false, false},
      {"output camera pose", true, false},
      {"flip", false, true},
      {"both", true, true},
  };
  const Calibrations calibrations = twoCameras();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.odometry.outputCameraPose = c.outputCameraPose;
    parameters.tracker.stereoFlipHack = c.stereoFlipHack;
    const auto cameras = api::createCameraSet(calibrations, {1.0, 1.0}, parameters);

    EXPECT_EQ(parameters.imuToOutput,
              c.outputCameraPose ? calibrations[0].imuToCamera : Eigen::Matrix4d::Identity());
    EXPECT_EQ(cameras->getImuToCamera(0), calibrations[0].imuToCamera);
    Eigen::Matrix4d expectedSecond = calibrations[1].imuToCamera;
    if (c.stereoFlipHack) expectedSecond.topRows<2>() *= -1.0;  // rows 2 and 3 stay
    EXPECT_EQ(cameras->getImuToCamera(1), expectedSecond);
    EXPECT_EQ(cameras->getCalibration(1).imuToCamera, expectedSecond);
    EXPECT_EQ(cameras->getImuToCameraMatrices()[1], expectedSecond);
  }
}

TEST(CreateCameraSet, ScalesEachCameraBySetIntrinsicsOnly) {
  Calibrations calibrations = twoCameras();
  for (api::CameraCalibration& calibration : calibrations) {
    calibration.modelParameters.focalLengthX = 400;
    calibration.modelParameters.focalLengthY = -1;  // unset
    calibration.modelParameters.principalPointX = 320;
    calibration.modelParameters.principalPointY = 240;
    calibration.imageWidth = 640;
  }
  odometry::Parameters parameters;
  const auto cameras = api::createCameraSet(calibrations, {0.5, 2.0}, parameters);

  struct Case {
    size_t camera;
    double focalLengthX, principalPointX, principalPointY;
  };
  const Case cases[] = {{0, 200, 160, 120}, {1, 800, 640, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    const api::CameraCalibration calibration = cameras->getCalibration(c.camera);
    EXPECT_EQ(calibration.modelParameters.focalLengthX, c.focalLengthX);
    EXPECT_EQ(calibration.modelParameters.focalLengthY, -1.0);
    EXPECT_EQ(calibration.modelParameters.principalPointX, c.principalPointX);
    EXPECT_EQ(calibration.modelParameters.principalPointY, c.principalPointY);
    EXPECT_EQ(calibration.imageWidth, 640);
  }
}

TEST(CreateCameraSet, KeepsRollingShutterEntriesInCameraOrder) {
  odometry::Parameters parameters;
  const auto cameras = api::createCameraSet(twoCameras(), {1.0, 1.0}, parameters);
  const std::vector<tracker::RollingShutter>& shutters = cameras->getRollingShutterParameters();
  ASSERT_EQ(shutters.size(), 2u);
  EXPECT_EQ(shutters[0].shutterRollTimeSeconds, 0.01);
  EXPECT_FALSE(shutters[0].rollingShutterLeftToRight);
  EXPECT_EQ(shutters[1].shutterRollTimeSeconds, 0.02);
  EXPECT_TRUE(shutters[1].rollingShutterLeftToRight);
}

TEST(CreateCameraSet, IndexPastTheEndThrows) {
  odometry::Parameters parameters;
  const auto cameras = api::createCameraSet(twoCameras(), {1.0, 1.0}, parameters);
  EXPECT_THROW(cameras->getImuToCamera(2), std::out_of_range);
  EXPECT_THROW(cameras->getCalibration(2), std::out_of_range);
  EXPECT_THROW(api::createCameraSet(twoCameras(), {1.0}, parameters), std::out_of_range);
}

}  // namespace
