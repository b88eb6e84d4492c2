#pragma once

#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_input.hpp"

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

// Descriptor frames of side-by-side pinhole cameras, and seeded descriptors, for the descriptor
// matcher's and tracker's tests and benchmarks.
namespace descriptor_frames {

// Frames of pinhole cameras (principal point at the centre, focal length `focal` pixels), camera
// i `baseline` · i metres to the right of camera 0, which is the IMU frame. Each frame is linked
// to its own configuration entry, so frame i has camera index i.
class FrameRig {
 public:
  explicit FrameRig(const std::vector<std::pair<int, int>>& sizes,
                    double focal = 50.0,
                    double baseline = 0.1) {
    config_.cameras.resize(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      tracker::FrameSetConfig::CameraConfig& camera = config_.cameras[i];
      camera.cameraIndex = i;
      camera.width = sizes[i].first;
      camera.height = sizes[i].second;
      camera.imuToCamera = Eigen::Matrix4d::Identity();
      camera.imuToCamera(0, 3) = -baseline * static_cast<double>(i);
      auto frame = std::make_unique<tracker::Frame>();
      frame->camera = test_images::pinhole(sizes[i].first, sizes[i].second, focal);
      frame->cameraConfig = &camera;
      pointers_.push_back(frame.get());
      frames_.push_back(std::move(frame));
    }
  }
  FrameRig(int count, int width, int height, double focal = 50.0, double baseline = 0.1)
      : FrameRig(std::vector<std::pair<int, int>>(count, {width, height}), focal, baseline) {}
  FrameRig(const FrameRig&) = delete;
  FrameRig& operator=(const FrameRig&) = delete;

  tracker::Frame& frame(std::size_t i) { return *frames_.at(i); }
  const std::vector<tracker::Frame*>& frames() const { return pointers_; }

 private:
  tracker::FrameSetConfig config_;
  std::vector<std::unique_ptr<tracker::Frame>> frames_;
  std::vector<tracker::Frame*> pointers_;
};

// Predicts every point where it was.
inline tracker::PredictionFunction stayingPrediction() {
  return [](const std::vector<cv::Point2f>& source,
            const std::vector<std::int32_t>&,
            const tracker::Frame&,
            const tracker::Frame&,
            int,
            int,
            std::vector<cv::Point2f>& destination) { destination = source; };
}

template <std::size_t Bytes>
std::array<std::uint8_t, Bytes> randomDescriptor(std::mt19937& rng) {
  std::array<std::uint8_t, Bytes> bytes;
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(rng() & 0xff);
  return bytes;
}

// `bytes` with its first `count` bits inverted.
template <std::size_t Bytes>
std::array<std::uint8_t, Bytes> withFlippedBits(std::array<std::uint8_t, Bytes> bytes, int count) {
  for (int bit = 0; bit < count; ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  return bytes;
}

}  // namespace descriptor_frames
