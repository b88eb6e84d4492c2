#pragma once

#include "api/mono_feature.hpp"
#include "tracker/frame_set_config.hpp"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;
class ImagePyramid;

// `InputFrame::extraDataType` of a descriptor list (`InputDescriptorList`).
constexpr std::int32_t kInputDescriptorListType = 7;

// A 512-bit descriptor as the caller hands it in.
struct InputDescriptor {
  std::array<std::uint8_t, 64> descriptor;
  float x;  // pixels
  float y;
  float attribute;  // carried into the frame's record, not interpreted
  float unused;
  std::int32_t scale;
};

struct InputDescriptorList {
  const InputDescriptor* descriptors;
  std::size_t count;
};

// One camera image as the caller hands it in. Nothing is copied from it: a frame filled from it
// refers to the caller's pixels, which must outlive that use.
struct InputFrame {
  std::uint8_t* data = nullptr;  // null: no image
  std::int32_t width = 0;        // pixels, also the frame's own size
  std::int32_t height = 0;
  std::int32_t stride = -1;      // bytes per row; 0 or less: rows packed
  std::int32_t colorFormat = 0;  // quillmere::ColorFormat
  bool isDepth = false;
  const quillmere::MonoFeature* features = nullptr;  // tracked by the caller
  std::size_t featureCount = 0;
  const void* extraData = nullptr;  // interpreted by extraDataType
  std::int32_t extraDataType = 0;
};

struct InputFrameSet {
  const InputFrame* frames = nullptr;
  std::size_t count = 0;
  double time = 0.0;  // seconds
  std::int32_t number = 0;
};

// A 256-bit descriptor of a frame (FrameDescriptorKind::BITS_256).
struct Descriptor256 {
  float x;  // pixels
  float y;
  std::array<std::uint8_t, 32> descriptor;
  std::array<std::uint8_t, 8> extra;  // carried, not interpreted
};

// A 512-bit descriptor of a frame (FrameDescriptorKind::BITS_512).
struct Descriptor512 {
  std::array<std::uint8_t, 64> descriptor;
  float x;  // pixels
  float y;
  float attribute;  // carried, not interpreted
  float scale;
  float reserved;  // -1
};

// One camera's part of a frame set: its image and what comes with it. Frames are reused from
// moment to moment, so every fill replaces all that it owns and keeps vector capacities. Filled on
// the thread that delivers the input; after the hand-over the odometry thread adds what it derives
// from the image (pyramid, depth frame), and other threads only read.
struct Frame {
  // The camera model valid for this frame.
  std::shared_ptr<const Camera> camera;
  // The image (grey or colour); null: the frame has no image.
  std::shared_ptr<util::Bitmap> bitmap;
  std::shared_ptr<util::Bitmap> depthBitmap;
  // Dense depth made from this frame.
  std::shared_ptr<DepthFrame> depthFrame;
  // Q of a rectified stereo pair, on the pair's first frame; all zero: none.
  Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
  // Built from `bitmap` when first needed.
  std::shared_ptr<ImagePyramid> imagePyramid;
  // Features that the caller tracked itself.
  std::vector<quillmere::MonoFeature> features;
  std::vector<Descriptor256> descriptors256;
  std::vector<Descriptor512> descriptors512;
  // This camera's entry in the frame set's configuration, set by autoConfigure.
  const FrameSetConfig::CameraConfig* cameraConfig = nullptr;
  // The size given with the input when no bitmap gives it; -1 when not given.
  std::int32_t frameWidth = -1;
  std::int32_t frameHeight = -1;
  // Maps IMU coordinates to this camera; all zero: the calibration's.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
  RollingShutter rollingShutter;
  // The image is already rectified or undistorted, made from frame `rectificationSource`.
  bool rectified = false;
  std::int32_t rectificationSource = -1;
  std::vector<std::size_t> rectificationSources;

  void setFrameWidth(int width) { frameWidth = width; }
  void setFrameHeight(int height) { frameHeight = height; }
  void setImuToCamera(const Eigen::Matrix4d& matrix) { imuToCamera = matrix; }
  void setRollingShutter(const RollingShutter& shutter) { rollingShutter = shutter; }
  void setRectified(bool value) { rectified = value; }
  void setRectificationSource(int source) { rectificationSource = source; }
  void setRectificationSources(const std::vector<std::size_t>& sources) {
    rectificationSources = sources;
  }

  // Back to the state of a new frame: no pointers, zero matrices, -1 sizes and source, empty
  // lists.
  void clear();

  // Takes over `other`'s images (shared, not copied), features, descriptors, size, transform,
  // rolling shutter and rectification. Camera, configuration link, pyramid, depth frame and
  // disparity matrix are not carried over: they belong to the moment they were made for.
  void copyFrom(const Frame& other);

  // Fills the frame from `input`: the image refers to the caller's pixels, the features and
  // descriptors are copied, everything else is reset. An extra-data type other than
  // kInputDescriptorListType is ignored with a warning.
  void setFromInputFrame(const InputFrame& input);

  // What the frame's camera entry says; only valid once autoConfigure has linked the frame
  // (calling them before is a bug and aborts).
  std::size_t getCameraIndex() const;
  std::int32_t getWidth() const;
  std::int32_t getHeight() const;
  Eigen::Matrix4d getImuToCamera() const;
  RollingShutter getRollingShutter() const;
  bool isRectified() const;
  std::int32_t getRectificationSource() const;

  std::int32_t getFrameWidth() const { return frameWidth; }
  std::int32_t getFrameHeight() const { return frameHeight; }
};

}  // namespace tracker
