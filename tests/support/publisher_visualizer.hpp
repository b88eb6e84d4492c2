#pragma once

#include "tracker/debug_visualizer.hpp"

#include <utility>

namespace support {

// Hands the SLAM engine `publisher` and ignores the odometry's own debug output.
template <typename Publisher>
class PublisherVisualizer final : public odometry::DebugVisualizer {
 public:
  template <typename... Arguments>
  explicit PublisherVisualizer(Arguments&&... arguments)
      : publisher(std::forward<Arguments>(arguments)...) {}

  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  slam::DebugPublisher* getDebugPublisher() override { return &publisher; }

  Publisher publisher;
};

}  // namespace support
