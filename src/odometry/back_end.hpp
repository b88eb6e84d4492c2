#pragma once

#include "odometry/sample_sync.hpp"
#include "odometry/slam_handler.hpp"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace odometry {

class DebugVisualizer;
struct Output;
struct Parameters;

// The odometry back end: runs the filter, the tracker and the updates for every synchronised
// sample and builds the output records. Driven by the VioPipeline.
//
// Threads: every operation runs on the pipeline's processing thread; the back end takes no lock.
// Positions are in metres in the world frame, orientations (w, x, y, z) map world vectors into the
// IMU frame.
class BackEnd {
 public:
  virtual ~BackEnd() = default;

  // Zeroes the covariance of the IMU bias states.
  virtual void clearImuBiasCovariance() = 0;
  // Conditions the filter's covariance on its oldest trail pose.
  virtual void conditionOnLastPose() = 0;
  // Hands the observer on to the back end's components; may be null.
  virtual void setDebugVisualizer(std::shared_ptr<DebugVisualizer> visualizer) = 0;
  virtual std::string statusText() const = 0;

  // Processes one step. 0: no frame was processed; 1 or 2: a frame was processed and `output`
  // (freshly initialised by the caller) holds its status, pose and the rest.
  virtual int processSample(const SyncedSample& sample, Output& output) = 0;

  // Fuses an external pose. Only once getTime() succeeds: before that it is fatal.
  virtual void addExternalPose(const SampleSync::PoseSample& pose) = 0;

  // Fills `output` for `time` seconds; with `interpolate` and a time before the filter's current
  // time the pose is interpolated within the pose trail.
  virtual void computeOutput(Output& output, bool interpolate, double time) = 0;

  // The pose the filter starts from at its next initialisation.
  virtual void setInitialPose(const Eigen::Vector3d& position,
                              const Eigen::Vector4d& orientation) = 0;

  // The filter's time in seconds; false while it is not initialised.
  virtual bool getTime(double& time) const = 0;
  // The filter has not tracked yet and cannot: its camera sees it move the other way, and it is
  // sure of its speed. Only a new back end can start the odometry.
  virtual bool startFailed() const = 0;
  // The estimated IMU-to-camera time shift in seconds; 0 when it is not estimated.
  virtual double getImuToCameraTimeShift() const = 0;
  // The position a replacement starts from: the carried one until the filter tracks, then the
  // newest one tracked on a successful frame; after a divergence the one tracked before its
  // evidence began.
  virtual Eigen::Vector3d getPosition() const = 0;
  virtual Eigen::Vector4d getOrientation() const = 0;
  // A copy of the filter's covariance, state dimension square, in the filter's state order.
  virtual Eigen::MatrixXd getCovariance() const = 0;
  // The state index of the first hybrid-map point: the state dimension when the map has no slots.
  virtual int getFirstMapPointIndex() const = 0;
  // The inertial state and its covariance block as the last computeOutput() moved them into the
  // SLAM map frame; empty before the first output.
  virtual void getCoordinateTransformerState(Eigen::VectorXd& state,
                                             Eigen::MatrixXd& covariance) const = 0;
};

// A new back end. With `useSlam`, `slamFactory` makes its SLAM engine (and that of every back end
// that takes over its input store); it is required then. `parameters` must outlive the back end.
// Throws std::runtime_error for keys the back end cannot run with.
std::unique_ptr<BackEnd> createBackEnd(const Parameters& parameters, SlamFactory slamFactory);

// A new back end that takes over `previous`'s input store (its pools, SLAM factory and debug
// visualizer), with a SLAM engine and map of its own; the caller destroys `previous` afterwards.
std::unique_ptr<BackEnd> createBackEndFrom(const Parameters& parameters,
                                           std::unique_ptr<BackEnd>& previous);

}  // namespace odometry
