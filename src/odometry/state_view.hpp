#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {
struct Frame;
}

namespace odometry {

class EKF;
class EkfStateIndex;
struct Output;
struct OdometryTriangulationParameters;
struct TrackerStereoParameters;

// Read-only view of the odometry state for the components beside the filter: camera transforms at
// the current and the newest trail pose, the pose trail, and landmark positions of tracks. Trail
// index -1 is the current pose and i >= 0 trail pose i, newest first. Poses (p, q) map IMU
// coordinates to world coordinates, q stored (w, x, y, z).
//
// Threads: created, refreshed and queried on the back end's processing thread only.
class StateView {
 public:
  virtual ~StateView() = default;

  // Whether the state may be used for predictions.
  virtual bool isValid() const = 0;
  // Camera-to-world transform at the current pose of the camera with this IMU-to-camera transform.
  virtual Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d& imuToCamera) const = 0;
  // The same at the newest trail pose (the previous frame).
  virtual Eigen::Matrix4d trailCameraToWorld(const Eigen::Matrix4d& imuToCamera) const = 0;
  virtual Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d& imuToCamera) const = 0;
  virtual Eigen::Matrix4d trailWorldToCamera(const Eigen::Matrix4d& imuToCamera) const = 0;
  // World position of a track's landmark: its stereo point when there is one, otherwise (only with
  // `allowTriangulation`) a two-view triangulation no nearer than `minTriangulatedDistance`. A
  // point nearer than a positive `minDistance` or farther than a positive `maxDistance` (metres,
  // from the camera) is refused.
  virtual bool getLandmark(int trackId,
                           bool allowTriangulation,
                           Eigen::Vector3d& worldPoint,
                           double minTriangulatedDistance,
                           double minDistance,
                           double maxDistance) const = 0;
  virtual int getTrailLength() const = 0;
  virtual Eigen::Vector3d getTrailPosition(int i) const = 0;
  virtual Eigen::Vector4d getTrailOrientation(int i) const = 0;
  // Seconds.
  virtual double getTrailTime(int i) const = 0;
  virtual int getTrailFrameNumber(int i) const = 0;
  // The trail index (below `getTrailLength()`, 0 for an empty trail) of the pose nearest in time.
  virtual int findTrailPoseByTime(double t) const = 0;
};

// A view over the live filter and its state index: trail index i is pose i + 1 of the index.
// Transforms and trail queries read the filter and the index live; landmarks use camera-pose
// records made by the last `update`. A track's stereo point is its landmark when it has one;
// otherwise (only when triangulation is allowed) the two-ray triangulation of its newest and
// oldest observations by its first camera. `getLandmark` throws std::out_of_range for a camera
// not seen by the last `update` (in particular before the first).
class EkfStateView : public StateView {
 public:
  // Refreshes the camera-pose records of every camera of `cameras` (camera index = position) at
  // every pose of the state index from the filter as it is now.
  virtual void update(const std::vector<tracker::Frame*>& cameras) = 0;
};

// The filter and the index must outlive the view.
std::unique_ptr<EkfStateView> createEkfStateView(const EKF& ekf, const EkfStateIndex& stateIndex);

// A view over a stored copy of an odometry output record: valid while that output is TRACKING,
// landmarks from its point list, the trail from its pose trail.
class OutputStateView : public StateView {
 public:
  // Copies `output` (its shared members are shared). Unless `keepPoints`, the landmark table is
  // rebuilt from the output's points with a track id >= 0, a later point of an id replacing an
  // earlier one.
  virtual void update(const Output& output, bool keepPoints) = 0;
};

// Starts with a default output, so not valid until an update brings a TRACKING one.
std::unique_ptr<OutputStateView> createOutputStateView();

// `view.getLandmark` within `triangulationMinDist` and `triangulationMaxDist`, triangulating only
// when neither `noTriangulation` nor `useStereo` is set (with stereo, landmarks come from stereo
// points alone).
bool getLandmarkWithLimits(const StateView& view,
                           int trackId,
                           const OdometryTriangulationParameters& triangulation,
                           const TrackerStereoParameters& tracker,
                           bool noTriangulation,
                           Eigen::Vector3d& worldPoint);

}  // namespace odometry
