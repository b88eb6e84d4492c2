#pragma once

#include "odometry/odometry_pipeline.hpp"
#include "odometry/sample_sync.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace odometry {
struct Output;
struct Parameters;
}  // namespace odometry

namespace util {
struct LidarSample;
}

namespace apitest {

// What the scripted back ends of one session received, in arrival order. Written on the
// processing thread; read under `mutex`.
struct BackEndLog {
  mutable std::mutex mutex;
  // A copy of the parameter record each back end was made with.
  std::vector<std::shared_ptr<const odometry::Parameters>> parameters;
  std::size_t imuSamples = 0;
  std::vector<std::shared_ptr<const tracker::FrameSet>> frameSets;
  std::vector<odometry::GnssSample> gnss;
  // Holding these keeps them from going back to the session's pool.
  std::vector<std::shared_ptr<util::LidarSample>> lidar;
  std::vector<odometry::SampleSync::PoseSample> poses;
  std::vector<double> triggerTimes;
  int clearImuBiasCovarianceCalls = 0;
  int conditionOnLastPoseCalls = 0;
  int backEndsDestroyed = 0;
  // What the back ends report as their filter covariance and first map-point index.
  Eigen::MatrixXd covariance;
  int firstMapPointIndex = 0;

  template <typename Read>
  auto read(Read read) const {
    std::lock_guard<std::mutex> lock(mutex);
    return read(*this);
  }
};

// Fills the output of a sample with a frame set (the scripted back end returns 1 for it).
using OutputScript = std::function<void(const odometry::SyncedSample& sample, odometry::Output&)>;

// Status 2 (tracking), the IMU at (frame number, 0, 0) with the identity orientation.
void defaultOutputScript(const odometry::SyncedSample& sample, odometry::Output& output);

// Back ends that log what they receive into `log` and answer every sample with a frame set, and
// every trigger, with an output that `script` fills. Their filter time is that of the last
// sample; before the first sample they have none, like the engine's.
odometry::VioPipeline::BackEndFactory scriptedBackEnds(std::shared_ptr<BackEndLog> log,
                                                       OutputScript script = defaultOutputScript);

}  // namespace apitest
