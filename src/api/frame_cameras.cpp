/*
 * Turns the session's calibrated cameras into the tracker camera models used for frames and the
 * camera list handed to outputs. Intrinsics are first merged from per-frame and calibrated values.
 * A model is then built from them and kept per camera index, and each build also publishes a new
 * output snapshot holding the public camera and its camera-to-output transform. Building belongs
 * to the frame-input thread, while snapshots may be read from other threads.
 */
#include "api/frame_cameras.hpp"

#include "api/camera_set.hpp"
#include "api/type_convert.hpp"
#include "codegen/tracker_camera_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <Eigen/LU>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace api {

namespace {

class FrameCamerasImpl final : public FrameCameras {
 public:
  // The snapshot starts as an empty object, not a null pointer, because getOrBuild dereferences
  // the current one to copy it.
  FrameCamerasImpl(const CameraSet& cameraSet,
                   const odometry::TrackerCameraParameters& tracker,
                   const Eigen::Matrix4d& imuToOutput)
      : cameraSet_(cameraSet),
        tracker_(tracker),
        imuToOutput_(imuToOutput),
        outputCameras_(std::make_shared<const OutputCameras>()) {}

  // Resolves each value on its own: the frame's if not negative, else the calibrated one, which
  // the camera set has already scaled. Frame values are not scaled here, so they must be in pixels
  // of the image as delivered. The result lacks the model kind and field of view, which getOrBuild
  // fills in.
  CameraModelParameters modelParameters(int width,
                                        int height,
                                        std::size_t cameraIndex,
                                        const CameraParameters& perFrame) const override {
    const CameraModelParameters calibrated = calibration(cameraIndex).modelParameters;
    CameraModelParameters result;
    result.focalLengthX =
        perFrame.focalLengthX < 0.0 ? calibrated.focalLengthX : perFrame.focalLengthX;
    result.focalLengthY =
        perFrame.focalLengthY < 0.0 ? calibrated.focalLengthY : perFrame.focalLengthY;
    result.principalPointX =
        perFrame.principalPointX < 0.0 ? calibrated.principalPointX : perFrame.principalPointX;
    result.principalPointY =
        perFrame.principalPointY < 0.0 ? calibrated.principalPointY : perFrame.principalPointY;
    // Must come before the mirroring below, so that a default centre stays put: at width 640 it
    // becomes 320, and 640 - 320 is 320 again, while a given 300 becomes 340.
    if (result.principalPointX < 0.0) result.principalPointX = width * 0.5;
    if (result.principalPointY < 0.0) result.principalPointY = height * 0.5;
    if (result.focalLengthX < 0.0 || result.focalLengthY < 0.0) {
      throw std::runtime_error(
          "No focal lengths found. Please provide values in calibration.json.");
    }
    if (tracker_.stereoFlipHack && cameraIndex == 1) {
      // The camera is mounted upside down (see the camera set): mirror its principal point.
      result.principalPointX = width - result.principalPointX;
      result.principalPointY = height - result.principalPointY;
    }
    result.distortionCoefficients = calibrated.distortionCoefficients;
    return result;
  }

  // Without `rebuild`, an existing model is returned as it is and the passed parameters and size
  // are ignored, so a caller whose intrinsics or image size changed must ask for a rebuild.
  std::shared_ptr<const tracker::Camera> getOrBuild(std::size_t cameraIndex,
                                                    const CameraModelParameters& modelParameters,
                                                    int width,
                                                    int height,
                                                    bool rebuild) override {
    if (cameraIndex >= models_.size()) {
      models_.resize(cameraIndex + 1);
    }
    if (models_[cameraIndex] && !rebuild) {
      return models_[cameraIndex];
    }
    const CameraCalibration calibrated = calibration(cameraIndex);
    warnAboutOtherSize(cameraIndex, calibrated, width, height);
    CameraModelParameters record = modelParameters;
    record.fieldOfViewDegrees = tracker_.validCameraFov;
    // The calibration names the model; per-frame intrinsics only change its numbers.
    record.model = calibrated.modelParameters.model;
    // Built before anything is stored: if the model refuses its parameters and throws, the
    // previous model and the published snapshot both stay in use.
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(record, width, height);
    models_[cameraIndex] = model;

    // Outputs being converted keep the snapshot they took; the next ones see this one.
    auto cameras = std::make_shared<OutputCameras>(*outputCameras());
    // Cameras may be built in any order. Building camera 1 first leaves entry 0 without a camera
    // and with an identity transform until its own build.
    if (cameraIndex >= cameras->cameras.size()) {
      cameras->cameras.resize(cameraIndex + 1);
      cameras->cameraToOutput.resize(cameraIndex + 1, toMatrix4(Eigen::Matrix4d::Identity()));
    }
    // Camera to IMU first, then IMU to output. With `outputCameraPose` the camera set made
    // `imuToOutput` camera 0's own transform, so camera 0 gets the identity, up to rounding.
    cameras->cameras[cameraIndex] = createCamera(model);
    cameras->cameraToOutput[cameraIndex] =
        toMatrix4(imuToOutput_ * calibrated.imuToCamera.inverse());
    // Published only once complete, as readers may pick it up at once. Copying, changing and
    // storing is not one atomic step, so a second building thread could lose an update.
    std::atomic_store(&outputCameras_, std::shared_ptr<const OutputCameras>(std::move(cameras)));
    return model;
  }

  std::shared_ptr<const OutputCameras> outputCameras() const override {
    return std::atomic_load(&outputCameras_);
  }

 private:
  // Checks the index first so that the error tells the user which camera is lacking, instead of
  // the bare std::out_of_range of the camera set.
  CameraCalibration calibration(std::size_t cameraIndex) const {
    const std::size_t count = cameraSet_.getImuToCameraMatrices().size();
    if (cameraIndex >= count) {
      throw std::runtime_error(
          util::format("an input needs camera %zu, but the calibration has %zu camera%s",
                       cameraIndex,
                       count,
                       count == 1 ? "" : "s"));
    }
    return cameraSet_.getCalibration(cameraIndex);
  }

  // Once per camera: frames of another size than calibrated (scaled as the session was built)
  // mostly mean intrinsics of another size, which are used all the same.
  void warnAboutOtherSize(std::size_t cameraIndex,
                          const CameraCalibration& calibrated,
                          int width,
                          int height) {
    if (calibrated.imageWidth < 1) return;
    const double scale = cameraSet_.getImageScale(cameraIndex);
    // The calibrated size is unscaled, so it is brought to the delivered size first: 1280 at scale
    // 0.5 expects frames 640 wide. Rounding keeps a fractional product from counting as a mismatch
    // by itself.
    const long expectedWidth = std::lround(calibrated.imageWidth * scale);
    const long expectedHeight = std::lround(calibrated.imageHeight * scale);
    // Without a calibrated height only the width is compared.
    const bool sameSize =
        width == expectedWidth && (calibrated.imageHeight < 1 || height == expectedHeight);
    if (sizeWarned_.size() <= cameraIndex) sizeWarned_.resize(cameraIndex + 1, false);
    if (sameSize || sizeWarned_[cameraIndex]) return;
    sizeWarned_[cameraIndex] = true;
    const std::string calibratedSize = calibrated.imageHeight < 1
                                           ? util::format("%ld wide", expectedWidth)
                                           : util::format("%ldx%ld", expectedWidth, expectedHeight);
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: camera %zu's frames are %dx%d pixels, the calibration's %s "
                 "(`imageWidth`, `imageHeight`): its intrinsics are used as calibrated\n",
                 cameraIndex,
                 width,
                 height,
                 calibratedSize.c_str());
  }

  // These three are references, so their owners must outlive this object. `imuToOutput_` is read
  // at each build, and a later change to it does not reach transforms already published.
  const CameraSet& cameraSet_;
  const odometry::TrackerCameraParameters& tracker_;
  const Eigen::Matrix4d& imuToOutput_;
  std::vector<std::shared_ptr<const tracker::Camera>> models_;  // frame-input thread only
  std::vector<bool> sizeWarned_;                                // frame-input thread only
  // Replaced as a whole, read by any thread: through std::atomic_load and std::atomic_store only.
  std::shared_ptr<const OutputCameras> outputCameras_;
};

}  // namespace

std::unique_ptr<FrameCameras> createFrameCameras(const CameraSet& cameraSet,
                                                 const odometry::TrackerCameraParameters& tracker,
                                                 const Eigen::Matrix4d& imuToOutput) {
  return std::make_unique<FrameCamerasImpl>(cameraSet, tracker, imuToOutput);
}

}  // namespace api
