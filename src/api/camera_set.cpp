#include "api/camera_set.hpp"

#include "codegen/parameters.hpp"
#include "util/diagnostics.hpp"

#include <initializer_list>

namespace api {

namespace {

class CameraSetImpl final : public CameraSet {
 public:
  CameraSetImpl(const std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>&
                    calibrations,
                const std::vector<double>& imageScales,
                odometry::Parameters& parameters) {
    odometry::OdometryParameters& odometry = parameters.odometry;
    if (odometry.secondImuToCameraShiftSeconds != 0.0) {
      if (odometry.imuToCameraShiftSeconds == 0.0) {
        util::warn("Time shift provided only for second camera.\n");
      }
      // One shift serves both cameras.
      odometry.imuToCameraShiftSeconds =
          (odometry.imuToCameraShiftSeconds + odometry.secondImuToCameraShiftSeconds) / 2.0;
    }

    imuToCameras_.reserve(calibrations.size());
    rollingShutters_.reserve(calibrations.size());
    calibrations_.reserve(calibrations.size());
    for (size_t index = 0; index < calibrations.size(); ++index) {
      CameraCalibration calibration = calibrations[index];
      if (odometry.outputCameraPose && index == 0) {
        parameters.imuToOutput = calibration.imuToCamera;
      } else if (parameters.tracker.stereoFlipHack && index == 1) {
        calibration.imuToCamera.topRows<2>() *= -1.0;
      }
      scale(calibration.modelParameters, imageScales.at(index));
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
};

}  // namespace

std::unique_ptr<CameraSet> createCameraSet(
    const std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>& calibrations,
    const std::vector<double>& imageScales,
    odometry::Parameters& parameters) {
  return std::make_unique<CameraSetImpl>(calibrations, imageScales, parameters);
}

}  // namespace api
