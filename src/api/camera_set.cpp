#include "api/camera_set.hpp"

#include "api/frame_input.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "codegen/tracker_camera_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <Eigen/LU>

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace api {

namespace {

// How far the rotation block of an IMU-to-camera transform may be from a rotation: far looser
// than any calibration tool's rounding, tight enough to catch a matrix that is none.
constexpr double kRotationTolerance = 1e-2;
// Cameras closer than a micrometre are one point: the product of a transform and its own inverse
// leaves rounding noise, not zero.
constexpr double kMinBaseline = 1e-6;  // metres
// Beyond any lens: a 4000-pixel image over 1 degree has a focal length of 230000 pixels.
constexpr double kMaxFocalLength = 1e6;  // pixels
// Beyond any mount: a camera a kilometre from its IMU is a unit or sign mistake.
constexpr double kMaxCameraOffset = 1000.0;  // metres
// The image size a camera model is tried at when the calibration gives none.
constexpr int kTrialWidth = 640;
constexpr int kTrialHeight = 480;

// What no camera can be, found while the session is built rather than at the first frame.
void checkCamera(const CameraCalibration& calibration,
                 size_t index,
                 const odometry::TrackerCameraParameters& tracker) {
  const CameraModelParameters& intrinsics = calibration.modelParameters;
  const std::pair<const char*, double> values[] = {
      {"focalLengthX", intrinsics.focalLengthX},
      {"focalLengthY", intrinsics.focalLengthY},
      {"principalPointX", intrinsics.principalPointX},
      {"principalPointY", intrinsics.principalPointY},
  };
  for (const auto& [key, value] : values) {
    // -1 is what an absent key leaves: the frames' own intrinsics may give it.
    if (value == -1.0) continue;
    if (key[0] == 'f' && !(std::isfinite(value) && value > 0.0)) {
      throw std::runtime_error(util::format(
          "calibration.json: camera %zu has `%s` %g; it must be above 0", index, key, value));
    }
    if (key[0] == 'f' && value > kMaxFocalLength) {
      throw std::runtime_error(
          util::format("calibration.json: camera %zu has `%s` %g; it must be at most %g pixels",
                       index,
                       key,
                       value,
                       kMaxFocalLength));
    }
    // Written so that NaN fails too.
    if (key[0] == 'p' && !(value >= 0.0 && value <= kMaxImageSide)) {
      throw std::runtime_error(
          util::format("calibration.json: camera %zu has `%s` %g; it must be 0 to %d pixels",
                       index,
                       key,
                       value,
                       kMaxImageSide));
    }
  }
  // The principal point of a calibrated image lies on it: one outside says that the intrinsics
  // belong to another image size than the one given.
  const std::pair<const char*, double> sides[] = {
      {"X", static_cast<double>(calibration.imageWidth)},
      {"Y", static_cast<double>(calibration.imageHeight)},
  };
  for (const auto& [axis, side] : sides) {
    const double principalPoint =
        axis[0] == 'X' ? intrinsics.principalPointX : intrinsics.principalPointY;
    if (side > 0.0 && principalPoint != -1.0 && principalPoint > side) {
      throw std::runtime_error(util::format(
          "calibration.json: camera %zu has `principalPoint%s` %g outside its `image%s` %g; the "
          "intrinsics are for another image size",
          index,
          axis,
          principalPoint,
          axis[0] == 'X' ? "Width" : "Height",
          side));
    }
  }
  const Eigen::Matrix3d rotation = calibration.imuToCamera.topLeftCorner<3, 3>();
  if (!calibration.imuToCamera.allFinite() ||
      !(rotation.transpose() * rotation)
           .isApprox(Eigen::Matrix3d::Identity(), kRotationTolerance) ||
      rotation.determinant() < 0.0) {
    throw std::runtime_error(util::format(
        "calibration.json: the upper left 3x3 block of `imuToCamera` of camera %zu is not a "
        "rotation",
        index));
  }
  const Eigen::RowVector4d lastRow = calibration.imuToCamera.row(3);
  if (lastRow != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)) {
    throw std::runtime_error(util::format(
        "calibration.json: the last row of `imuToCamera` of camera %zu is [%g, %g, %g, %g]; a "
        "rigid transform has [0, 0, 0, 1]",
        index,
        lastRow(0),
        lastRow(1),
        lastRow(2),
        lastRow(3)));
  }
  const double offset = calibration.imuToCamera.topRightCorner<3, 1>().norm();
  if (!(offset <= kMaxCameraOffset)) {
    throw std::runtime_error(util::format(
        "calibration.json: `imuToCamera` of camera %zu puts the camera %g m from the IMU; it must "
        "be at most %g m",
        index,
        offset,
        kMaxCameraOffset));
  }
  if (intrinsics.focalLengthX > 0.0 && intrinsics.focalLengthY > 0.0) {
    // The model checks its distortion coefficients when it is made.
    int width = kTrialWidth;
    int height = kTrialHeight;
    if (intrinsics.principalPointX > 0.0 && intrinsics.principalPointY > 0.0) {
      width = static_cast<int>(2.0 * intrinsics.principalPointX) + 1;
      height = static_cast<int>(2.0 * intrinsics.principalPointY) + 1;
    }
    CameraModelParameters trial = intrinsics;
    trial.fieldOfViewDegrees = tracker.validCameraFov;
    if (trial.principalPointX < 0.0) trial.principalPointX = width * 0.5;
    if (trial.principalPointY < 0.0) trial.principalPointY = height * 0.5;
    try {
      tracker::Camera::build(trial, width, height);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(
          util::format("calibration.json: camera %zu: %s", index, error.what()));
    }
  }
}

class CameraSetImpl final : public CameraSet {
 public:
  CameraSetImpl(const std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>&
                    calibrations,
                const std::vector<double>& imageScales,
                odometry::OdometryRunParameters& odometry,
                const odometry::TrackerCameraParameters& tracker,
                const odometry::TrackerStereoParameters& stereo,
                Eigen::Matrix4d& imuToOutput) {
    if (odometry.secondImuToCameraShiftSeconds != 0.0) {
      if (odometry.imuToCameraShiftSeconds == 0.0) {
        util::warn("Time shift provided only for second camera.\n");
      }
      // One shift serves both cameras.
      odometry.imuToCameraShiftSeconds =
          (odometry.imuToCameraShiftSeconds + odometry.secondImuToCameraShiftSeconds) / 2.0;
    }

    for (size_t index = 0; index < calibrations.size(); ++index) {
      checkCamera(calibrations[index], index, tracker);
    }
    if (stereo.useStereo && calibrations.size() >= 2) {
      const Eigen::Matrix4d firstToSecond =
          calibrations[1].imuToCamera * calibrations[0].imuToCamera.inverse();
      if (firstToSecond.topRightCorner<3, 1>().norm() < kMinBaseline) {
        throw std::runtime_error(
            "calibration.json: cameras 0 and 1 sit at the same point (`imuToCamera`); stereo "
            "(`useStereo`) needs a baseline between them");
      }
    }
    imuToCameras_.reserve(calibrations.size());
    rollingShutters_.reserve(calibrations.size());
    calibrations_.reserve(calibrations.size());
    for (size_t index = 0; index < calibrations.size(); ++index) {
      CameraCalibration calibration = calibrations[index];
      if (odometry.outputCameraPose && index == 0) {
        imuToOutput = calibration.imuToCamera;
      } else if (tracker.stereoFlipHack && index == 1) {
        calibration.imuToCamera.topRows<2>() *= -1.0;
      }
      scale(calibration.modelParameters, imageScales.at(index));
      imageScales_.push_back(imageScales.at(index));
      imuToCameras_.push_back(calibration.imuToCamera);
      rollingShutters_.push_back(
          {calibration.shutterRollTimeSeconds, calibration.rollingShutterLeftToRight});
      calibrations_.push_back(calibration);
    }
  }

  Eigen::Matrix4d getImuToCamera(size_t cameraIndex) const override {
    return imuToCameras_.at(cameraIndex);
  }

  const std::vector<Eigen::Matrix4d>& getImuToCameraMatrices() const override {
    return imuToCameras_;
  }

  const std::vector<tracker::RollingShutter>& getRollingShutterParameters() const override {
    return rollingShutters_;
  }

  CameraCalibration getCalibration(size_t cameraIndex) const override {
    return calibrations_.at(cameraIndex);
  }

  double getImageScale(size_t cameraIndex) const override { return imageScales_.at(cameraIndex); }

 private:
  static void scale(CameraModelParameters& intrinsics, double factor) {
    for (double* value : {&intrinsics.focalLengthX,
                          &intrinsics.focalLengthY,
                          &intrinsics.principalPointX,
                          &intrinsics.principalPointY}) {
      if (*value > 0.0) *value *= factor;
    }
  }

  std::vector<Eigen::Matrix4d> imuToCameras_;
  std::vector<tracker::RollingShutter> rollingShutters_;
  std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>> calibrations_;
  std::vector<double> imageScales_;
};

}  // namespace

std::unique_ptr<CameraSet> createCameraSet(
    const std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>& calibrations,
    const std::vector<double>& imageScales,
    odometry::OdometryRunParameters& run,
    const odometry::TrackerCameraParameters& tracker,
    const odometry::TrackerStereoParameters& stereo,
    Eigen::Matrix4d& imuToOutput) {
  return std::make_unique<CameraSetImpl>(
      calibrations, imageScales, run, tracker, stereo, imuToOutput);
}

}  // namespace api
