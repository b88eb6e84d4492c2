/*
 * Builds camera sets from calibrations, image scales and settings, then checks both the set and
 * the settings, since createCameraSet also writes to some of what it is given. twoCameras()
 * supplies a valid pair and Keys holds the settings, which a test alters before the call. During
 * creation the time shifts are merged, the output may be tied to camera 0, camera 1 may be
 * flipped, the intrinsics are scaled and unusable calibrations are refused. The getters then
 * return the adjusted values by camera index.
 */
#include "api/camera_set.hpp"

#include "codegen/odometry_run_parameters.hpp"
#include "codegen/tracker_camera_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Calibrations =
    std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>>;

// Camera n turns by n + 1 radians about (1, 2, 3) and sits at (n + 1) (1, 2, 3): the elements of
// rows 0 to 2 all differ, so cameras and rows are told apart.
Calibrations twoCameras() {
  Calibrations calibrations(2);
  for (size_t n = 0; n < calibrations.size(); ++n) {
    const double k = static_cast<double>(n + 1);
    // AngleAxisd needs a unit axis. With an unnormalised one the 3x3 block would not be a
    // rotation, and createCameraSet would refuse the camera.
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
    // Gives the last row its 0, 0, 0, 1, which createCameraSet requires and the two block
    // assignments below do not touch.
    calibrations[n].imuToCamera.setIdentity();
    calibrations[n].imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(k, axis).matrix();
    calibrations[n].imuToCamera.topRightCorner<3, 1>() = k * Eigen::Vector3d(1, 2, 3);
    calibrations[n].shutterRollTimeSeconds = 0.01 * static_cast<double>(n + 1);
    calibrations[n].rollingShutterLeftToRight = n == 1;
  }
  return calibrations;
}

// What the camera set reads and adjusts.
struct Keys {
  // createCameraSet writes the merged time shift into run and can replace imuToOutput, so the
  // loops over cases make a fresh Keys for each case.
  odometry::OdometryRunParameters run;
  odometry::TrackerCameraParameters tracker;
  odometry::TrackerStereoParameters stereo;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
};

std::unique_ptr<api::CameraSet> createCameraSet(const Calibrations& calibrations,
                                                const std::vector<double>& imageScales,
                                                Keys& keys) {
  return api::createCameraSet(
      calibrations, imageScales, keys.run, keys.tracker, keys.stereo, keys.imuToOutput);
}

TEST(CreateCameraSet, AveragesTheTimeShiftsWhenTheSecondCameraHasOne) {
  struct Case {
    const char* name;
    double first;
    double second;
    double expected;
    bool warns;
  };
  // A second shift other than 0 turns the shared shift into the mean of both: (0 + 0.02) / 2 =
  // 0.01, with a warning because the first is 0. If the second is 0, the first stays as it is, so
  // 0.01 remains 0.01 and is not halved.
  const Case cases[] = {
      {"second only", 0.0, 0.02, 0.01, true},
      {"both equal", 0.02, 0.02, 0.02, false},
      {"both different", 0.01, 0.03, 0.02, false},
      {"first only", 0.01, 0.0, 0.01, false},
      {"neither", 0.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys parameters;
    parameters.run.imuToCameraShiftSeconds = c.first;
    parameters.run.secondImuToCameraShiftSeconds = c.second;
    testing::internal::CaptureStderr();
    createCameraSet(twoCameras(), {1.0, 1.0}, parameters);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The mean of 0.01 and 0.03 need not equal the literal 0.02 bit for bit, so a few units in the
    // last place are allowed.
    EXPECT_DOUBLE_EQ(parameters.run.imuToCameraShiftSeconds, c.expected);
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
    Keys parameters;
    parameters.run.outputCameraPose = c.outputCameraPose;
    parameters.tracker.stereoFlipHack = c.stereoFlipHack;
    const auto cameras = createCameraSet(calibrations, {1.0, 1.0}, parameters);

    // The output transform takes over camera 0's matrix or stays the identity set in Keys. The
    // flip has no effect on it, as it changes camera 1.
    EXPECT_EQ(parameters.imuToOutput,
              c.outputCameraPose ? calibrations[0].imuToCamera : Eigen::Matrix4d::Identity());
    EXPECT_EQ(cameras->getImuToCamera(0), calibrations[0].imuToCamera);
    Eigen::Matrix4d expectedSecond = calibrations[1].imuToCamera;
    // This is a half turn about the camera's z axis: a point at (x, y, z) lands at (-x, -y, z).
    // Because two rows change sign, the 3x3 block is still a rotation. The three getters checked
    // below must agree on the flipped matrix.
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
  Keys parameters;
  // Camera 0 is halved and camera 1 doubled, so the focal length 400 becomes 200 and 800. The -1
  // of focalLengthY is a mark and not a length: it must stay -1 instead of turning into -0.5 and
  // -2. The imageWidth keeps its 640 at both scales.
  const auto cameras = createCameraSet(calibrations, {0.5, 2.0}, parameters);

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
  Keys parameters;
  const auto cameras = createCameraSet(twoCameras(), {1.0, 1.0}, parameters);
  const std::vector<tracker::RollingShutter>& shutters = cameras->getRollingShutterParameters();
  ASSERT_EQ(shutters.size(), 2u);
  EXPECT_EQ(shutters[0].shutterRollTimeSeconds, 0.01);
  EXPECT_FALSE(shutters[0].rollingShutterLeftToRight);
  EXPECT_EQ(shutters[1].shutterRollTimeSeconds, 0.02);
  EXPECT_TRUE(shutters[1].rollingShutterLeftToRight);
}

// What no camera can be is refused while the session is built, not at its first frame.
TEST(CreateCameraSet, RefusesCamerasNoneCanBe) {
  struct Case {
    const char* name;
    std::function<void(Calibrations&, Keys&)> change;
    const char* message;
  };
  // The changes start from a pair that is accepted as it is, so the message comes from what the
  // case alters. The mirror case turns the sign of a single element, after which the rows of the
  // block are no longer at right angles.
  const Case cases[] = {
      {"zero focal length",
       [](Calibrations& c, Keys&) { c[1].modelParameters.focalLengthX = 0; },
       "calibration.json: camera 1 has `focalLengthX` 0; it must be above 0"},
      {"negative focal length",
       [](Calibrations& c, Keys&) { c[0].modelParameters.focalLengthY = -300; },
       "calibration.json: camera 0 has `focalLengthY` -300; it must be above 0"},
      {"principal point not a number",
       [](Calibrations& c, Keys&) { c[0].modelParameters.principalPointX = std::nan(""); },
       "calibration.json: camera 0 has `principalPointX` nan; it must be 0 to 16384 pixels"},
      {"principal point far outside any image",
       [](Calibrations& c, Keys&) { c[1].modelParameters.principalPointY = 4.9e96; },
       "calibration.json: camera 1 has `principalPointY` 4.9e+96; it must be 0 to 16384 pixels"},
      {"focal length beyond any lens",
       [](Calibrations& c, Keys&) { c[0].modelParameters.focalLengthX = 1e308; },
       "calibration.json: camera 0 has `focalLengthX` 1e+308; it must be at most 1e+06 pixels"},
      {"principal point outside the calibrated image",
       [](Calibrations& c, Keys&) {
         // 241 is far below the general limit of 16384, so it takes the comparison with
         // imageHeight 240 to catch it. The case sets an image size because that comparison needs
         // one.
         c[0].modelParameters.principalPointY = 241;
         c[0].imageWidth = 320;
         c[0].imageHeight = 240;
       },
       "calibration.json: camera 0 has `principalPointY` 241 outside its `imageHeight` 240; the "
       "intrinsics are for another image size"},
      {"last row of imuToCamera not (0, 0, 0, 1)",
       [](Calibrations& c, Keys&) { c[1].imuToCamera(3, 3) = -1e308; },
       "calibration.json: the last row of `imuToCamera` of camera 1 is [0, 0, 0, -1e+308]; a rigid "
       "transform has [0, 0, 0, 1]"},
      {"camera 2e9 m from the IMU",
       [](Calibrations& c, Keys&) { c[0].imuToCamera(0, 3) = 2e9; },
       "calibration.json: `imuToCamera` of camera 0 puts the camera 2e+09 m from the IMU; it must "
       "be at most 1000 m"},
      {"all-zero imuToCamera",
       [](Calibrations& c, Keys&) { c[1].imuToCamera.setZero(); },
       "calibration.json: the upper left 3x3 block of `imuToCamera` of camera 1 is not a "
       "rotation"},
      {"mirror imuToCamera",
       [](Calibrations& c, Keys&) { c[0].imuToCamera(0, 0) *= -1.0; },
       "calibration.json: the upper left 3x3 block of `imuToCamera` of camera 0 is not a "
       "rotation"},
      {"two coefficients for a pinhole camera",
       [](Calibrations& c, Keys&) {
         // Valid focal lengths leave the number of coefficients as the one thing wrong: 2 is
         // neither 0, 3 nor 8, and the allowance for a single entry covers just a 0.
         c[0].modelParameters.focalLengthX = c[0].modelParameters.focalLengthY = 400;
         c[0].modelParameters.distortionCoefficients = {0.1, 0.2};
       },
       "calibration.json: camera 0: pinhole camera needs 0, 3 (k1, k2, k3) or 8 distortion "
       "coefficients or a single 0, calibration has 2"},
      {"stereo cameras at one point",
       [](Calibrations& c, Keys& parameters) {
         parameters.stereo.useStereo = true;
         // With the same matrix both cameras have the same pose, so the distance between them is 0
         // and stereo has no baseline.
         c[1].imuToCamera = c[0].imuToCamera;
       },
       "calibration.json: cameras 0 and 1 sit at the same point (`imuToCamera`); stereo "
       "(`useStereo`) needs a baseline between them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibrations calibrations = twoCameras();
    Keys parameters;
    c.change(calibrations, parameters);
    EXPECT_THAT(
        [&] {
          createCameraSet(calibrations, {1.0, 1.0}, parameters);
        },
        testing::ThrowsMessage<std::runtime_error>(testing::StrEq(c.message)));
  }
}

TEST(CreateCameraSet, IndexPastTheEndThrows) {
  Keys parameters;
  const auto cameras = createCameraSet(twoCameras(), {1.0, 1.0}, parameters);
  // With two cameras, index 2 is the first one past the end. The last check passes one scale for
  // two cameras: there is none for camera 1, and creation throws the same type instead of assuming
  // a scale.
  EXPECT_THROW(cameras->getImuToCamera(2), std::out_of_range);
  EXPECT_THROW(cameras->getCalibration(2), std::out_of_range);
  EXPECT_THROW(createCameraSet(twoCameras(), {1.0}, parameters), std::out_of_range);
}

}  // namespace
