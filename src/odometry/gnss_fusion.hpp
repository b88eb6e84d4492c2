#pragma once

#include "odometry/sample_sync.hpp"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace odometry {

class EKF;
struct OdometryFusionParameters;

// The device pose in the local east-north-up frame of the GNSS converter, for one odometry output
// (which gives its time). Pooled: every field is overwritten each time a record is handed out.
struct GnssOutput {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // IMU position, ENU metres
  // (w, x, y, z), the filter's convention with ENU as the world: R(q) maps ENU vectors into the
  // IMU frame.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();            // ENU axes, m/s
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();  // filter's, in ENU axes
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
};

// Connects GNSS fixes with the filter. It keeps the newest fixes, fixes once a rigid alignment
// (a heading turn about the vertical and an offset) between the filter's world frame and ENU when
// the GNSS track has moved `gnssFusionInitDistanceMeters` from its first fix, then (with
// `useGnssVioFusion`) feeds every later fix into the filter as a position measurement, and turns
// the filter's state into a global pose for each output. `imuToGnss` is the antenna's lever arm in
// IMU coordinates. The alignment is never refined; a new component
// starts over.
//
// Threads: the back end's processing thread only; no lock.
class GnssFusion {
 public:
  virtual ~GnssFusion() = default;

  // Queues the fix (at most the 10 newest are kept) unless it is less accurate than a positive
  // `maxGnssUncertainty`, which drops it silently. With a filter, the first kept fix becomes the
  // reference, the first one far enough from it fixes the alignment, and once aligned each fix
  // updates the filter's current position (measurement noise: accuracy · gnssUncertaintyFactor).
  virtual void addSample(const GnssSample& sample, EKF* ekf) = 0;

  // The filter's current pose, velocity and covariances in ENU; null until aligned. Records come
  // from the pool "GNSS output" (holding more than 100 at once is fatal).
  virtual std::shared_ptr<GnssOutput> update(const EKF& ekf) = 0;

  // Consumes the queued fixes up to the one nearest in time to `t` (seconds) and returns it;
  // later fixes stay queued. Distances are compared in single precision and a tie moves on to the
  // later fix. None when the queue is empty.
  virtual std::optional<GnssSample> popUntil(double t) = 0;

  // Not aligned, nothing queued. Reads its keys at every call, so `parameters` must outlive it.
  static std::unique_ptr<GnssFusion> create(const OdometryFusionParameters& parameters,
                                            const Eigen::Vector3d& imuToGnss);
};

}  // namespace odometry
