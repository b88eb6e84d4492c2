/*
 * Checks how camera models are derived from a calibration, cached per camera and published for the
 * outputs. Intrinsics are first resolved with `modelParameters`, the result goes to `getOrBuild`,
 * and `outputCameras` then shows what the build published. A small struct creates the camera set
 * and the object under test from its own parameter members; two tests change those members after
 * creation and expect the next build to follow.
 */
#include "api/frame_cameras.hpp"

#include "api/camera_set.hpp"
#include "api/type_convert.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "codegen/tracker_camera_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/LU>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Calibrations =
    std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>>;

// Two cameras: camera 0 fully calibrated, camera 1 with focal lengths only, 0.1 m apart.
Calibrations twoCameras() {
  Calibrations calibrations(2);
  calibrations[0].modelParameters.focalLengthX = 400.0;
  calibrations[0].modelParameters.focalLengthY = 410.0;
  calibrations[0].modelParameters.principalPointX = 300.0;
  calibrations[0].modelParameters.principalPointY = 200.0;
  calibrations[1].modelParameters.focalLengthX = 420.0;
  calibrations[1].modelParameters.focalLengthY = 430.0;
  // The inverse of a shift by -0.1 is a shift by +0.1, so camera 1 sits at x = +0.1 in the IMU
  // frame; the transform test at the end relies on this.
  calibrations[1].imuToCamera(0, 3) = -0.1;
  return calibrations;
}

// Members are destroyed in reverse order, so `frameCameras` goes first, then `cameraSet`, then the
// parameters both were created from. Keep the parameters declared above the two pointers.
struct Cameras {
  explicit Cameras(const Calibrations& calibrations = twoCameras(), bool stereoFlipHack = false) {
    tracker.stereoFlipHack = stereoFlipHack;
    cameraSet = api::createCameraSet(calibrations, {1.0, 1.0}, run, tracker, stereo, imuToOutput);
    frameCameras = api::createFrameCameras(*cameraSet, tracker, imuToOutput);
  }
  odometry::OdometryRunParameters run;
  odometry::TrackerCameraParameters tracker;
  odometry::TrackerStereoParameters stereo;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  std::unique_ptr<api::CameraSet> cameraSet;
  std::unique_ptr<api::FrameCameras> frameCameras;
};

// A negative argument means that the frame does not give this value: with fx = -1, camera 0 falls
// back to its calibrated 400.
api::CameraParameters perFrame(double fx, double fy, double cx, double cy) {
  api::CameraParameters parameters;
  parameters.focalLengthX = fx;
  parameters.focalLengthY = fy;
  parameters.principalPointX = cx;
  parameters.principalPointY = cy;
  return parameters;
}

TEST(FrameCameras, TakesEachIntrinsicFromTheFrameOrElseTheCalibration) {
  struct Case {
    const char* name;
    size_t camera;
    bool stereoFlipHack;
    api::CameraParameters frame;
    std::array<double, 4> expected;  // fx, fy, cx, cy of a 640 x 480 frame
  };
  // Mirroring turns (100, 50) in a 640 x 480 frame into (640 - 100, 480 - 50) = (540, 430).
  // Without any principal point the centre is used: 640 / 2 = 320 and 480 / 2 = 240.
  const Case cases[] = {
      {"calibration", 0, false, api::CameraParameters(), {400, 410, 300, 200}},
      {"frame values win", 0, false, perFrame(500, 510, 320, 240), {500, 510, 320, 240}},
      {"one value from the frame", 0, false, perFrame(-1, 510, -1, -1), {400, 510, 300, 200}},
      {"no principal point: image centre", 1, false, api::CameraParameters(), {420, 430, 320, 240}},
      {"flipped camera 1 mirrors its principal point",
       1,
       true,
       perFrame(-1, -1, 100, 50),
       {420, 430, 540, 430}},
      {"flipped stereo leaves camera 0", 0, true, api::CameraParameters(), {400, 410, 300, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cameras cameras(twoCameras(), c.stereoFlipHack);
    const api::CameraModelParameters model =
        cameras.frameCameras->modelParameters(640, 480, c.camera, c.frame);
    EXPECT_EQ(model.focalLengthX, c.expected[0]);
    EXPECT_EQ(model.focalLengthY, c.expected[1]);
    EXPECT_EQ(model.principalPointX, c.expected[2]);
    EXPECT_EQ(model.principalPointY, c.expected[3]);
  }
}

TEST(FrameCameras, CameraBeyondTheCalibrationThrows) {
  const Cameras cameras;
  try {
    // Index 2 is the first one past the two calibrated cameras.
    cameras.frameCameras->modelParameters(640, 480, 2, api::CameraParameters());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "an input needs camera 2, but the calibration has 2 cameras");
  }
}

TEST(FrameCameras, NoFocalLengthThrows) {
  Calibrations calibrations = twoCameras();
  // One missing focal length is enough to fail: fx is still 400, and the frame below gives
  // neither.
  calibrations[0].modelParameters.focalLengthY = -1.0;
  const Cameras cameras(calibrations);
  EXPECT_THAT([&] { cameras.frameCameras->modelParameters(640, 480, 0, api::CameraParameters()); },
              testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                  "No focal lengths found. Please provide values in calibration.json.")));
}

// A model is built once per camera unless asked to rebuild; it takes the calibration's model
// kind and `validCameraFov`, and each build publishes a new snapshot for the outputs.
TEST(FrameCameras, BuildsEachCameraOnceUnlessAskedToRebuild) {
  Calibrations calibrations = twoCameras();
  calibrations[1].modelParameters.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  calibrations[1].modelParameters.distortionCoefficients = {0.0, 0.0, 0.0, 0.0};
  Cameras cameras(calibrations);
  // Set after `frameCameras` was created, yet it must apply to the model built below, so the value
  // has to be read at build time and not copied at creation.
  cameras.tracker.validCameraFov = 120.0f;
  api::FrameCameras& frameCameras = *cameras.frameCameras;
  const auto empty = frameCameras.outputCameras();
  EXPECT_TRUE(empty->cameras.empty());

  api::CameraModelParameters model = frameCameras.modelParameters(640, 480, 1, {});
  const auto first = frameCameras.getOrBuild(1, model, 640, 480, false);
  EXPECT_EQ(first->getParameters().model, static_cast<int>(tracker::CameraModel::KANNALA_BRANDT));
  // 70 degrees off the axis is outside a 120-degree field of view.
  Eigen::Vector2d pixel;
  const double angle = 70.0 * M_PI / 180.0;
  EXPECT_FALSE(first->rayToPixel(Eigen::Vector3d(std::sin(angle), 0, std::cos(angle)), pixel));
  // 0.5 rad is about 28.6 degrees, well inside the 60-degree half angle.
  EXPECT_TRUE(first->rayToPixel(Eigen::Vector3d(std::sin(0.5), 0, std::cos(0.5)), pixel));
  const auto published = frameCameras.outputCameras();
  // Building camera 1 alone still gives camera 0 a slot, which stays null; readers of a snapshot
  // must expect null entries.
  ASSERT_EQ(published->cameras.size(), 2u);
  EXPECT_EQ(published->cameras[0], nullptr);
  EXPECT_NE(published->cameras[1], nullptr);
  EXPECT_TRUE(empty->cameras.empty());  // the older snapshot stays as it was

  // The odd focal length tells the two paths apart: without the rebuild flag the cached model
  // comes back and these parameters are ignored.
  model.focalLengthX = 999.0;
  EXPECT_EQ(frameCameras.getOrBuild(1, model, 640, 480, false), first);
  EXPECT_EQ(frameCameras.outputCameras(), published);
  const auto rebuilt = frameCameras.getOrBuild(1, model, 640, 480, true);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->getParameters().focalLengthX, 999.0);
  EXPECT_NE(frameCameras.outputCameras(), published);
}

// Camera to output = imuToOutput · (IMU to camera)⁻¹.
TEST(FrameCameras, PublishesTheCameraToOutputTransform) {
  Cameras cameras;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  imuToOutput(2, 3) = 0.5;
  // This writes the fixture's member, which was handed over at creation; the local of the same
  // name only serves to compute the expected matrix.
  cameras.imuToOutput = imuToOutput;
  api::FrameCameras& frameCameras = *cameras.frameCameras;
  frameCameras.getOrBuild(1, frameCameras.modelParameters(640, 480, 1, {}), 640, 480, false);
  const Eigen::Matrix4d expected = imuToOutput * twoCameras()[1].imuToCamera.inverse();
  EXPECT_EQ(api::toEigen(frameCameras.outputCameras()->cameraToOutput[1]), expected);
  // `imuToOutput` shifts z only, so x is just the inverted camera offset.
  EXPECT_DOUBLE_EQ(expected(0, 3), 0.1);
}

}  // namespace
