#pragma once

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace api {
struct CameraModelParameters;
}

namespace odometry {
struct TrackerStereoParameters;
struct TrackerRectificationParameters;
}  // namespace odometry

namespace tracker {

class Camera;

// The rectified cameras of a calibrated stereo pair, whose image rows are aligned, and the matrix
// that turns a rectified pixel of the first camera and its disparity into a 3-D point. Computed
// once at creation, read-only afterwards: any thread may call the getters.
class StereoRectifier {
 public:
  virtual ~StereoRectifier() = default;

  // Rectified cameras 0 and 1: their pixelToRay gives rays in the unrectified frame of their
  // source camera and their rayToPixel takes rays in that frame, so undistorters resample each
  // source image into its rectified camera directly.
  virtual std::pair<std::shared_ptr<const Camera>, std::shared_ptr<const Camera>>
  getRectifiedCameras() const = 0;

  // Q: for a pixel (x, y) of rectified camera 0 with disparity d (pixels of the rectified size),
  // (X, Y, Z, W) = Q (x, y, d, 1) and (X, Y, Z) / W is the point in camera 0's unrectified frame.
  virtual Eigen::Matrix4d getDisparityToDepthMatrix() const = 0;

  // Rectifies the pair of `first` and `second` (records as the cameras' getParameters give them,
  // both for `width` x `height` images) with OpenCV's stereoRectify; the sources' distortion is
  // left to the undistorters. `imuToCameras` needs entries 0 and 1 (else std::out_of_range).
  // The rectified size and principal points follow `rectificationTargetWidth`,
  // `rectificationZoom` and the shifts, the model `rectificationCylindrical`. None when
  // `useStereo` is off: there is no pair. Cameras at the same position are fatal.
  static std::unique_ptr<StereoRectifier> create(
      int width,
      int height,
      const api::CameraModelParameters& first,
      const api::CameraModelParameters& second,
      const std::vector<Eigen::Matrix4d>& imuToCameras,
      const odometry::TrackerStereoParameters& stereo,
      const odometry::TrackerRectificationParameters& parameters);
};

}  // namespace tracker
