#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace denserec {
struct Mesh;
}

namespace slam {
class DebugPublisher;
}

namespace tracker {
struct Feature;
struct FrameSet;
}  // namespace tracker

namespace util {
struct ColorList;
}

namespace odometry {

class StateView;
struct PoseCamera;

// Optional diagnostic observer of the odometry, kept here because the tracker reports to it too.
// The engine holds no implementation: callers set one to see what the odometry does, and nothing
// reads anything back from it. Components keep it as a plain pointer that may be null and call it
// only when one is set. Called on the processing thread, and by `VioPipeline::pollImuFrontEnd` on
// the thread that polls.
//
// Points and poses are in the odometry's world frame unless said otherwise; orientations are
// (w, x, y, z) in the filter's convention. Every operation but the first three does nothing
// unless overridden, so an observer implements only what it shows.
class DebugVisualizer {
 public:
  virtual ~DebugVisualizer() = default;

  // The public tracking status (INIT 0, TRACKING 1, LOST_TRACKING 2) of the latest frame output.
  virtual void setTrackingStatus(int status) = 0;

  // A delivered pose: time in seconds, IMU-to-world position and orientation (w, x, y, z).
  virtual void addOutputPose(double time,
                             const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation) = 0;

  // The angular velocity (rad/s) and acceleration (m/s², gravity removed) of an output, both in
  // world coordinates.
  virtual void addOutputRates(const Eigen::Vector3f& angularVelocity,
                              const Eigen::Vector3f& acceleration) = 0;

  // A frame set after tracking, at `time` seconds; `view` is valid during the call only.
  virtual void addTrackedFrame(const StateView& /*view*/,
                               const tracker::FrameSet& /*frameSet*/,
                               double /*time*/) {}

  // The observations (normalized image coordinates, one per (pose, camera) pair) of a track that
  // the visual update examines.
  virtual void addTrackObservations(const StateView& /*view*/,
                                    const std::vector<PoseCamera>& /*observationIndices*/,
                                    const std::vector<Eigen::Vector2d>& /*observations*/) {}

  // An intermediate point of a triangulation, world coordinates in metres.
  virtual void addTriangulationStep(const Eigen::Vector3f& /*worldPoint*/) {}

  // An accepted triangulated point, world coordinates in metres.
  virtual void addTriangulatedPoint(const Eigen::Vector3f& /*worldPoint*/) {}

  // A track the visual update accepted on its own (single-update mode); as addTrackObservations.
  virtual void addAcceptedTrack(const StateView& /*view*/,
                                const std::vector<PoseCamera>& /*observationIndices*/,
                                const std::vector<Eigen::Vector2d>& /*observations*/) {}

  // The IMU reading of a step in world axes with the bias estimates removed: angular rate
  // (rad/s) and specific force (m/s²), at `time` seconds.
  virtual void addImuSignals(double /*time*/,
                             const Eigen::Vector3f& /*angularRate*/,
                             const Eigen::Vector3f& /*acceleration*/) {}

  // A point cloud (metres, in the frame its producer says) with one colour per point or none.
  virtual void addPointCloud(int /*frameNumber*/,
                             const std::vector<Eigen::Vector3f>& /*points*/,
                             const util::ColorList& /*colors*/) {}

  // A pose measurement built from a SLAM result: camera-to-world transform.
  virtual void addSlamPose(const Eigen::Matrix4f& /*cameraToWorld*/) {}

  // Before the pose measurements of one SLAM result.
  virtual void clearSlamPoses() {}

  // One landmark of the output jump filter's jitter optimiser: the camera position, the landmark
  // as this frame's observation places it, and the landmark as stored (output world frame).
  virtual void addJitterLandmark(const Eigen::Vector3f& /*cameraPosition*/,
                                 const Eigen::Vector3f& /*observedLandmark*/,
                                 const Eigen::Vector3f& /*storedLandmark*/) {}

  // After the jitter landmarks of one frame (also when there were none).
  virtual void endJitterLandmarks() {}

  // The sink the SLAM engine describes its work to, on its own thread (not owned; it must
  // outlive the session); null for none. Asked once per SLAM engine, before its first key frame.
  virtual slam::DebugPublisher* getDebugPublisher() { return nullptr; }

  // The dense mesh of each applied SLAM result that brings a new one.
  virtual void addMesh(std::shared_ptr<const denserec::Mesh> /*mesh*/) {}

  // The stereo start-up's reference points matched so far (world frame, metres).
  virtual void visualizeEkfInitPoints(const std::vector<Eigen::Vector3f>& /*points*/) {}

  // The camera pose the stereo start-up measured: camera-to-world transform.
  virtual void visualizeEkfInitPose(const Eigen::Matrix4f& /*cameraToWorld*/) {}

  // With `analyzeTracker` set, the feature tracker's records of each frame set: first the tracks
  // after outlier rejection, then the new detections, accepted or not. Valid during the call only.
  virtual void addTrackerFeatures(const std::vector<tracker::Feature>& /*features*/) {}
};

}  // namespace odometry
