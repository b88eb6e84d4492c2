#pragma once

#include "api/camera_calibration.hpp"
#include "tracker/frame_set_config.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct OdometryRunParameters;
struct TrackerCameraParameters;
struct TrackerStereoParameters;
}  // namespace odometry

namespace api {

// The session's adjusted and scaled copy of the camera calibrations, one entry per camera in
// camera index order. Immutable once made; the frame inputs read it on their thread.
class CameraSet {
 public:
  virtual ~CameraSet() = default;

  // Copy of camera `cameraIndex`'s IMU-to-camera transform; std::out_of_range past the end.
  virtual Eigen::Matrix4d getImuToCamera(size_t cameraIndex) const = 0;

  virtual const std::vector<Eigen::Matrix4d>& getImuToCameraMatrices() const = 0;

  virtual const std::vector<tracker::RollingShutter>& getRollingShutterParameters() const = 0;

  // Copy of camera `cameraIndex`'s calibration; std::out_of_range past the end.
  virtual CameraCalibration getCalibration(size_t cameraIndex) const = 0;

  // The factor camera `cameraIndex`'s intrinsics were scaled by: the images the session gets are
  // its `imageWidth` times this wide. std::out_of_range past the end.
  virtual double getImageScale(size_t cameraIndex) const = 0;
};

// Makes the camera set while the session is built, adjusting `run` and `imuToOutput` (the
// record's) on the way:
//  - a non-zero `secondImuToCameraShiftSeconds` sets `imuToCameraShiftSeconds` to the mean of the
//    two shifts (with a warning when only the second was given);
//  - with `outputCameraPose`, `imuToOutput` becomes camera 0's IMU-to-camera transform, so outputs
//    are reported in the first camera's frame;
//  - otherwise, with `stereoFlipHack`, camera 1 is taken as mounted upside down: its transform's
//    first two rows are negated (a half turn about its optical axis).
// Each camera's positive focal lengths and principal point are multiplied by its entry of
// `imageScales`; unset (-1) values and `imageWidth` stay. A camera without a scale entry throws
// std::out_of_range. Throws std::runtime_error, naming the camera and key, for a focal length
// that is given but not above 0 or above 1e6 pixels, a principal point that is not finite or lies
// outside the calibrated `imageWidth` or `imageHeight`, an `imuToCamera` that puts the camera more
// than 1 km from the IMU or whose rotation block is not a rotation, distortion coefficients the
// camera's model cannot take, and, with `useStereo`, cameras 0 and 1 at the same point.
std::unique_ptr<CameraSet> createCameraSet(
    const std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>& calibrations,
    const std::vector<double>& imageScales,
    odometry::OdometryRunParameters& run,
    const odometry::TrackerCameraParameters& tracker,
    const odometry::TrackerStereoParameters& stereo,
    Eigen::Matrix4d& imuToOutput);

}  // namespace api
