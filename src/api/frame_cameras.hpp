#pragma once

#include "api/camera_model_parameters.hpp"
#include "api/camera_parameters.hpp"
#include "api/gnss_vio_output.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>

namespace odometry {
struct TrackerCameraParameters;
}

namespace tracker {
class Camera;
}

namespace api {

class CameraSet;

// The camera models of a session's frames, one per camera index, built from the calibration and
// the intrinsics that come with each frame, and their public counterparts for the outputs.
//
// Threads: modelParameters and getOrBuild run on the thread of the frame inputs; outputCameras
// on any thread (the output conversion reads it while frames arrive).
class FrameCameras {
 public:
  virtual ~FrameCameras() = default;

  // The intrinsics of a `width` x `height` frame of camera `cameraIndex`: each value of
  // `perFrame` that is not negative, else the calibration's; a principal point still unset
  // becomes the image centre. With `stereoFlipHack` camera 1's principal point is mirrored. No
  // focal length from either source throws std::runtime_error "No focal lengths found. Please
  // provide values in calibration.json.", as a camera the calibration does not have does.
  virtual CameraModelParameters modelParameters(int width,
                                                int height,
                                                std::size_t cameraIndex,
                                                const CameraParameters& perFrame) const = 0;

  // Camera `cameraIndex`'s model: the one built before unless there is none or `rebuild` is set;
  // a new one has `modelParameters` with the calibration's model kind and the field of view
  // `validCameraFov`, at the given image size.
  virtual std::shared_ptr<const tracker::Camera> getOrBuild(
      std::size_t cameraIndex,
      const CameraModelParameters& modelParameters,
      int width,
      int height,
      bool rebuild) = 0;

  // The public cameras and their camera-to-output transforms (imuToOutput times the inverse of
  // the camera's IMU-to-camera transform), per camera index; an index not built yet has an empty
  // camera. A snapshot: later builds make a new one. Never null.
  virtual std::shared_ptr<const OutputCameras> outputCameras() const = 0;
};

// `cameraSet`, `tracker` and `imuToOutput` (the record's) must outlive the result.
std::unique_ptr<FrameCameras> createFrameCameras(const CameraSet& cameraSet,
                                                 const odometry::TrackerCameraParameters& tracker,
                                                 const Eigen::Matrix4d& imuToOutput);

}  // namespace api
