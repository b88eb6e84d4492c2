#pragma once

// Frames of a small camera rig for the visual-update tests: a 640 × 480 pinhole-like model with
// focal length 500 that refuses to unproject pixels left of the image (x < 0), so a test can make
// a pixel unconvertible.

#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <vector>

namespace odometry::fixtures {

class TestCamera final : public tracker::Camera {
 public:
  static constexpr double kFocalLength = 500.0;
  static constexpr double kCentreX = 320.0;
  static constexpr double kCentreY = 240.0;

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    if (pixel.x() < 0.0) return false;
    ray = Eigen::Vector3d(
              (pixel.x() - kCentreX) / kFocalLength, (pixel.y() - kCentreY) / kFocalLength, 1.0)
              .normalized();
    return true;
  }
  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return pixel.x() >= 0.0; }
  bool rayToPixel(const Eigen::Vector3d& ray,
                  Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* /*jacobian*/) const override {
    if (ray.z() <= 0.0) return false;
    pixel = kFocalLength * ray.head<2>() / ray.z() + Eigen::Vector2d(kCentreX, kCentreY);
    return true;
  }
  double getFocalLength() const override { return kFocalLength; }
  void getImageSize(int& width, int& height) const override {
    width = 640;
    height = 480;
  }
  api::CameraModelParameters getParameters() const override { return {}; }
  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

  // The pixel of normalized coordinates.
  static Eigen::Vector2d pixel(const Eigen::Vector2d& normalized) {
    return kFocalLength * normalized + Eigen::Vector2d(kCentreX, kCentreY);
  }
};

// Frames linked to their own camera configurations, as autoConfigure would leave them.
class CameraRig {
 public:
  // Adds a camera with the IMU-to-camera transform and rolling shutter; returns its index.
  std::size_t add(const Eigen::Matrix4d& imuToCamera,
                  const tracker::RollingShutter& shutter = tracker::RollingShutter()) {
    tracker::FrameSetConfig::CameraConfig& config = configs_.emplace_back();
    config.cameraIndex = configs_.size() - 1;
    config.width = 640;
    config.height = 480;
    config.imuToCamera = imuToCamera;
    config.rollingShutter = shutter;
    tracker::Frame& frame = storage_.emplace_back();
    frame.camera = camera_;
    frame.cameraConfig = &config;
    frames.push_back(&frame);
    return config.cameraIndex;
  }

  std::vector<tracker::Frame*> frames;

 private:
  std::shared_ptr<const tracker::Camera> camera_ = std::make_shared<TestCamera>();
  std::deque<tracker::FrameSetConfig::CameraConfig> configs_;  // stable addresses
  std::deque<tracker::Frame> storage_;
};

// [I, −centre]: a camera at `centre` (IMU coordinates) looking along the IMU's z axis.
inline Eigen::Matrix4d cameraAt(const Eigen::Vector3d& centre) {
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  imuToCamera.topRightCorner<3, 1>() = -centre;
  return imuToCamera;
}

}  // namespace odometry::fixtures
