#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

struct FrameSet;

// Appends undistorted or rectified frames to every frame set, when `useRectification` is set, and
// gives a rectified (or `alreadyRectified`) stereo pair its disparity-to-depth matrix. The camera
// layout is decided once, from the first frame set: its first two frames with an image form the
// pair (further ones are left alone), a single one is undistorted on its own. Runs on the thread
// that delivers the input, before autoConfigure.
class FramePreprocessor {
 public:
  virtual ~FramePreprocessor() = default;

  // Appends, after the input frames, one frame per undistorted camera (marked rectified, with its
  // source camera, the undistorted image and camera, and the source's calibration transform from
  // `imuToCameras`), and sets the pair's matrix on its first appended frame (on its first input
  // frame when the input is already rectified). A frame set whose layout differs from the first
  // one's (another number of input frames, or a pair frame without its image or camera) throws
  // std::runtime_error before anything changes, a camera beyond `imuToCameras` std::out_of_range;
  // the undistorters' refusals (an image of another size or format) throw std::runtime_error.
  virtual void process(FrameSet& frameSet, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;

  // Decides the layout from `first`, whose frames carry their camera models, and builds the
  // undistorters and, for a pair, the stereo rectifier. `imuToCameras` are the calibration's
  // IMU-to-camera matrices (std::out_of_range when a pair camera has none). Throws
  // std::runtime_error for an image frame without a camera model, and for a single camera with
  // both `useRectification` and `alreadyRectified`.
  static std::unique_ptr<FramePreprocessor> create(const FrameSet& first,
                                                   const std::vector<Eigen::Matrix4d>& imuToCameras,
                                                   const odometry::TrackerParameters& parameters);
};

}  // namespace tracker
