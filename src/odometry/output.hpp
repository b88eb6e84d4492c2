#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace denserec {
struct Mesh;
}

namespace odometry {

class EKF;
class EkfStateIndex;
struct GnssOutput;

// One entry of a frame's point list.
struct VisualUpdatePoint {
  int trackId = 0;
  int kind = 0;  // 3: a SLAM map point
  // Pixel in the frame's first camera; (-1, -1) when the point is not observed in this frame.
  Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
  Eigen::Vector3d point = Eigen::Vector3d::Zero();  // world coordinates
};

// One recent pose of the trail, newest first in the list.
struct PoseTrailItem {
  double time = 0;
  int32_t frameNumber = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // (w, x, y, z)
};

// The IMU bias estimates: gyroscope bias, accelerometer bias and accelerometer scale.
struct ImuBiases {
  Eigen::Vector3d gyroscopeAdditive = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerAdditive = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerTransform = Eigen::Vector3d::Zero();
};

// The odometry output record: filled by the back end for processed frames and triggers, and by
// the IMU front end at IMU rate. A value; its shared members are shared, not duplicated, by
// copies, so the API may keep what they hold after the record is gone.
//
// Poses map IMU coordinates to world coordinates with the orientation stored (w, x, y, z) in the
// filter's convention (R(q) takes world vectors into the IMU frame).
struct Output {
  double time = 0;  // seconds, IMU clock
  // A frame output's input number; a trigger output's tag. Not touched by init().
  int32_t tag = 0;
  float focalLength = -1.0f;  // pixels, first camera; -1 when unknown
  bool stationaryVisual = false;
  bool stationaryImu = false;
  // Internal status: 0 initialising, 1 tracking without the map match a SLAM mode needs,
  // 2 tracking, 3 lost. trackingStatusToApi() gives the public status.
  int32_t status = 0;
  std::shared_ptr<GnssOutput> gnss;
  Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // rad/s, world frame
  Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // m/s², world frame, no gravity
  std::shared_ptr<std::vector<VisualUpdatePoint>> points;
  std::shared_ptr<api::FrameVisualizationData> visualization;
  // The dense mesh of the last applied SLAM result that brought one; null without.
  std::shared_ptr<const denserec::Mesh> mesh;
  std::shared_ptr<std::vector<PoseTrailItem>> poseTrail;
  double auxiliaryTime = -1.0;
  int32_t frameNumber = -1;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // all zeros until a pose is set
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
  ImuBiases biasMean;
  ImuBiases biasCovarianceDiagonal;

  // Resets every field but `tag` to the defaults above; the shared members are dropped.
  void init();

  const Eigen::Vector3d& getPosition() const { return position; }
  const Eigen::Vector4d& getOrientation() const { return orientation; }
  const Eigen::Vector3d& getVelocity() const { return velocity; }
  const Eigen::Matrix3d& getPositionCovariance() const { return positionCovariance; }
  const Eigen::Matrix3d& getVelocityCovariance() const { return velocityCovariance; }
  const Eigen::Vector3d& getGyroBias() const { return biasMean.gyroscopeAdditive; }
  const Eigen::Vector3d& getAccBias() const { return biasMean.accelerometerAdditive; }
  const Eigen::Vector3d& getAccTransform() const { return biasMean.accelerometerTransform; }
  const Eigen::Vector3d& getGyroBiasVariance() const {
    return biasCovarianceDiagonal.gyroscopeAdditive;
  }
  const Eigen::Vector3d& getAccBiasVariance() const {
    return biasCovarianceDiagonal.accelerometerAdditive;
  }
  const Eigen::Vector3d& getAccTransformVariance() const {
    return biasCovarianceDiagonal.accelerometerTransform;
  }
  void setPosition(const Eigen::Vector3d& p) { position = p; }
  void setOrientation(const Eigen::Vector4d& q) { orientation = q; }
  void setVelocity(const Eigen::Vector3d& v) { velocity = v; }
  void setPositionCovariance(const Eigen::Matrix3d& c) { positionCovariance = c; }
  void setVelocityCovariance(const Eigen::Matrix3d& c) { velocityCovariance = c; }
  // Each bias setter takes the estimate and its per-axis variance.
  void setGyroBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
  void setAccBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
  void setAccTransform(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
  void setPoseTrail(std::shared_ptr<std::vector<PoseTrailItem>> trail) {
    poseTrail = std::move(trail);
  }
  int getFrameNumber() const { return frameNumber; }
  void setFrameNumber(int number) { frameNumber = number; }

  // Trail queries; an index outside the trail throws std::out_of_range.
  size_t poseTrailSize() const;
  const Eigen::Vector3d& poseTrailPosition(size_t n) const;
  const Eigen::Vector4d& poseTrailOrientation(size_t n) const;
  double poseTrailTime(size_t n) const;
  int poseTrailFrameNumber(size_t n) const;

  // Writes time, position and orientation of trail entry n, growing the trail with zero entries
  // up to n + 1 when it is shorter; the entry's frame number stays. Nothing without a trail list.
  void setPoseTrailEntry(size_t n,
                         const Eigen::Vector3d& position,
                         const Eigen::Vector4d& orientation,
                         double time);

  // Copies pose, velocity, covariances and biases from `ekf`, empties `trail` and attaches it as
  // the pose trail. The angular velocity is the rate from the filter's newest trail orientation to
  // its current one over the interval between the index's poses 0 and 1 (zero with fewer than two
  // index poses or a zero interval).
  void setFromEkf(const EKF& ekf,
                  const EkfStateIndex& stateIndex,
                  std::shared_ptr<std::vector<PoseTrailItem>> trail);

  // Places the pose at `time` seconds on the pose trail, for a filter at `filterTime`. With
  // `interpolate` and a time before the filter time, position and orientation are interpolated
  // between the two trail entries around `time` (linear and spherical-linear) and the angular
  // velocity is the rate between those two entries; a time before the whole trail changes
  // nothing. Otherwise the angular velocity becomes the rate from trail entry 1 to the current
  // orientation over the interval since that entry. Velocity, covariances and biases stay. Does
  // nothing while the trail is empty.
  void interpolateFromPoseTrail(double time, double filterTime, bool interpolate);
};

// The public tracking status (INIT 0, TRACKING 1, LOST_TRACKING 2) of an internal status: 0 and 1
// are INIT, 2 TRACKING, 3 LOST_TRACKING. Any other value is a bug and fatal ("invalid label").
int trackingStatusToApi(int status);

}  // namespace odometry
