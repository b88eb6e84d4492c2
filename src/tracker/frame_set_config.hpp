#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

struct FrameSet;

// Rolling-shutter timing of one camera, from the calibration.
struct RollingShutter {
  double shutterRollTimeSeconds = 0.0;
  bool rollingShutterLeftToRight = false;
};

// Part of the view of `otherCamera` that `camera` also sees: the rectangle x0 <= x <= x1,
// y0 <= y <= y1 in pixels of `otherCamera`'s image. The trackers match features between the two
// cameras inside it.
struct CameraOverlap {
  std::size_t camera;
  std::size_t otherCamera;
  float x0;
  float y0;
  float x1;
  float y1;
};

// Which binary descriptors the frames carry: none, the frames' descriptors256 or descriptors512.
enum class FrameDescriptorKind : std::int32_t { NONE = 0, BITS_256 = 1, BITS_512 = 2 };

// A list of camera indices that counts as set once assigned, even when empty.
struct CameraGroup {
  bool isSet = false;
  std::vector<std::size_t> cameras;
};

// Image and depth from two different cameras; -1 while not known.
struct ImageDepthPair {
  bool isSet = false;
  std::int32_t imageCamera = -1;
  std::int32_t depthCamera = -1;
};

// What each camera of a setup is and how it is used: size, calibration, rectification origin,
// overlaps with the other cameras, and the grouping of the cameras that the trackers, odometry
// and SLAM read through the frame set. Derived from frame sets by autoConfigure, never written
// after it has been published to a frame set: readers on any thread need no lock.
struct FrameSetConfig {
  struct CameraConfig {
    std::size_t cameraIndex = 0;
    std::int32_t width = -1;  // pixels; -1 until known
    std::int32_t height = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();  // maps IMU coordinates to camera
    RollingShutter rollingShutter;
    // Copied from the camera's first frame.
    std::vector<std::size_t> rectificationSources;
    bool rectified = false;
    std::int32_t rectificationSource = -1;
    std::vector<CameraOverlap> overlaps;
  };

  std::vector<CameraConfig> cameras;  // index = camera index
  CameraGroup trackedCameras;         // tracked with optical flow
  CameraGroup rectifiedCameras;
  CameraGroup unrectifiedCameras;
  // The image cameras of a setup in which some frame carries a depth image.
  CameraGroup depthCameras;
  ImageDepthPair imageDepthPair;
  // Image and depth from the same camera.
  std::optional<std::size_t> rgbdCamera;
  // The camera whose frame carries a depth image and external features.
  std::optional<std::size_t> depthFeatureCamera;
  // Cameras 0 and 1 whose tracker images travel in the frame set's image slots.
  CameraGroup pretrackedCameras;
  FrameDescriptorKind frameDescriptorKind = FrameDescriptorKind::NONE;
  std::vector<std::size_t> descriptorCameras;

  void setRectifiedCameras(const std::vector<std::size_t>& cameras);
  void setUnrectifiedCameras(const std::vector<std::size_t>& cameras);
  void setDepthCameras(const std::vector<std::size_t>& cameras);
  void setImageDepthPair(int image, int depth);
  void setRgbdCamera(std::size_t camera);
  void setDepthFeatureCamera(std::size_t camera);
  void setDescriptorCameras(const std::vector<std::size_t>& cameras, FrameDescriptorKind kind);

  // Everything equal; floats compare exactly, so a NaN makes two configurations differ.
  bool operator==(const FrameSetConfig& other) const;
  bool operator!=(const FrameSetConfig& other) const { return !(*this == other); }
};

// Fits `frameSet.config` to the frame set and links every frame to its camera's entry
// (`cameraConfig`). A camera is configured from the first frame set that has it: later frame sets
// only refresh the sizes and must match the rest. The configuration that frame sets in flight may
// be reading is never written: when anything changes (a new camera, a new size, a group that
// becomes known), a changed copy replaces `frameSet.config`; otherwise the frame set keeps its
// configuration and nothing is allocated. The caller gives each new frame set the configuration
// that the previous call left in its frame set (an empty one, or none, to start).
//
// `imuToCameras[i]` and `rollingShutters[i]` are the calibration's values for camera i, used
// when the camera is first seen (a frame's own non-zero `imuToCamera` wins); parameters read:
// `overlapMode`, `overlapRatio`, `overlapPointMaxDistanceMeters`. A frame set that does not match
// its configuration (fewer frames than known cameras, a grouped camera without its image, a frame
// whose rectification differs from its camera's) throws std::runtime_error and leaves the
// configuration and the frames' links as they were. A camera whose size is known from neither a
// bitmap nor the frame's own size is fatal; a new camera with no transform of its own and none in
// `imuToCameras` throws std::out_of_range. Runs on the thread that delivers the input.
void autoConfigure(FrameSet& frameSet,
                   const std::vector<Eigen::Matrix4d>& imuToCameras,
                   const std::vector<RollingShutter>& rollingShutters,
                   const odometry::TrackerParameters& parameters);

}  // namespace tracker
