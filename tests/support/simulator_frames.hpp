#pragma once

// Frame sets of the synthetic world as a session would hand them to the odometry: the rendered
// images of the first `cameraCount` cameras with the camera models and IMU-to-camera transforms
// of the simulator's calibration, configured by tracker::autoConfigure.

#include "odometry/sample_sync.hpp"
#include "odometry/state_view.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

#include "support/simulator.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace support {

class SimulatorFrames {
 public:
  // `simulator` and `tracker` must outlive this object.
  SimulatorFrames(const sim::Simulator& simulator,
                  const odometry::TrackerParameters& tracker,
                  int cameraCount)
      : simulator_(simulator), tracker_(tracker), shutters_(cameraCount) {
    for (int i = 0; i < cameraCount; ++i) {
      const api::CameraCalibration calibration = simulator.cameraCalibration(i);
      const std::unique_ptr<util::Bitmap> probe = simulator.renderImage(0, i);
      cameras_.push_back(tracker::Camera::build(
          calibration.modelParameters, probe->getWidth(), probe->getHeight()));
      imuToCameras_.push_back(calibration.imuToCamera);
    }
  }

  // The images of simulator frame `frameIndex`, one per camera.
  std::vector<std::shared_ptr<util::Bitmap>> render(std::size_t frameIndex) const {
    std::vector<std::shared_ptr<util::Bitmap>> images;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
      images.push_back(simulator_.renderImage(frameIndex, int(i)));
    }
    return images;
  }

  // The frame set of simulator frame `frameIndex`, numbered `frameIndex`, at its frame time.
  std::shared_ptr<tracker::FrameSet> frameSet(std::size_t frameIndex) {
    return frameSet(frameIndex, render(frameIndex));
  }

  // The same with images rendered before (shared, not copied).
  std::shared_ptr<tracker::FrameSet> frameSet(
      std::size_t frameIndex, const std::vector<std::shared_ptr<util::Bitmap>>& images) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(cameras_.size());
    frameSet->reset(int(frameIndex), config_, simulator_.frameTime(frameIndex));
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
      tracker::Frame& frame = *frameSet->frames[i];
      frame.bitmap = images.at(i);
      frame.camera = cameras_[i];
    }
    tracker::autoConfigure(*frameSet, imuToCameras_, shutters_, tracker_);
    config_ = frameSet->config;
    return frameSet;
  }

 private:
  const sim::Simulator& simulator_;
  const odometry::TrackerParameters& tracker_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  std::vector<Eigen::Matrix4d> imuToCameras_;
  std::vector<tracker::RollingShutter> shutters_;
  std::shared_ptr<const tracker::FrameSetConfig> config_ =
      std::make_shared<const tracker::FrameSetConfig>();
};

// The world's IMU reading as the synchroniser hands it on, without a frame.
inline odometry::SyncedSample imuStep(const sim::ImuSample& imu) {
  odometry::SyncedSample sample;
  sample.time = imu.time;
  sample.accTime = imu.time;
  sample.gyro = imu.gyro;
  sample.acc = imu.acc;
  return sample;
}

// A filter state that is not ready: the tracker runs without predictions.
class InvalidStateView final : public odometry::StateView {
 public:
  bool isValid() const override { return false; }
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d&) const override { return unused(); }
  Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d&) const override { return unused(); }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d&) const override { return unused(); }
  Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d&) const override { return unused(); }
  bool getLandmark(int, bool, Eigen::Vector3d&, double, double, double) const override {
    return false;
  }
  int getTrailLength() const override { return 0; }
  Eigen::Vector3d getTrailPosition(int) const override { return Eigen::Vector3d::Zero(); }
  Eigen::Vector4d getTrailOrientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
  double getTrailTime(int) const override { return 0.0; }
  int getTrailFrameNumber(int) const override { return 0; }
  int findTrailPoseByTime(double) const override { return 0; }

 private:
  static Eigen::Matrix4d unused() { throw std::logic_error("no transforms while not valid"); }
};

}  // namespace support
