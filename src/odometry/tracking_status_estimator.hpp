#pragma once

#include <memory>
#include <string>

namespace odometry {

struct OdometryStatusParameters;

// The states of TrackingStatusEstimator.
enum class TrackingState : int {
  INIT = 0,
  TRACKING = 1,
  DEGRADED = 2,
  LOST = 3,
};

// Decides from the outcome of each frame's visual update whether the odometry is initialising,
// tracking, degraded or lost. Every frame counts as a success (1) or a failure (0); the values go
// into a long fail window (`trackingStatusFailWindowSeconds`) and a short recover window
// (`trackingStatusRecoverWindowSeconds`), and a state machine with hysteresis moves on the window
// means; a tracking filter without one successful frame over the newest half of the fail window
// runs on the IMU alone and is lost. The windows keep their length in time when the camera's
// cadence changes: each holds the frames that fit in its seconds at the present cadence (the median
// of the last few intervals between updates), and none older, so a gap in the frames empties what
// it covers instead of standing in for the frames it lacks. A window sized in frames once would
// hold early failures for longer than the odometry waits for its start at a slower cadence.
//
// Threads: the back end's processing thread only; no lock.
class TrackingStatusEstimator {
 public:
  virtual ~TrackingStatusEstimator() = default;

  // The output record's status of the state: INIT 0, TRACKING and DEGRADED 2, LOST 3.
  virtual int outputStatus() const = 0;
  // True in TRACKING only.
  virtual bool isTracking() const = 0;
  // True when the newest counted frame succeeded: vision confirmed its state.
  virtual bool lastFrameSucceeded() const = 0;
  // Counts one frame with a full visual update, at `time` seconds (calls in time order). A frame
  // succeeds when `visuallyStationary`, or when at least `trackingStatusMinUpdateSuccessFraction`
  // of `maxSuccessfulVisualUpdates` updates succeeded and fewer than `trackingStatusMaxFailureRate`
  // of the attempted ones failed. In INIT a frame that is not visually stationary and attempted
  // no update is not counted. `behindCameraUpdates` of the attempted updates triangulated their
  // point behind a camera.
  virtual void update(double time,
                      bool visuallyStationary,
                      int attemptedUpdates,
                      int successfulUpdates,
                      int behindCameraUpdates) = 0;
  // In INIT, every frame counted over the newest recover window had most of its attempted updates
  // behind the cameras: the filter's motion runs against what its camera sees. A start in motion
  // gets there when its first tracks are triangulated over a trail the accelerometer alone moved
  // (millimetres, the way a deceleration or the levelling's tilt pushes it) and the few that pass
  // take the velocity the wrong way round. Once the filter is sure of that velocity no track can
  // turn it, as each lands behind the cameras before it is measured: only a new start can.
  virtual bool startFailed() const = 0;
  // A check that does not come from the visual residuals found the filter's state impossible:
  // LOST from now on, whatever the visual updates say, since a diverged filter still fits its own
  // tracks.
  virtual void markDiverged() = 0;
  // "INIT", "" (tracking), "DEGRADED" or "LOST".
  virtual std::string statusText() const = 0;

  // A new estimator in INIT with empty windows. Reads its keys at every update, so `parameters`
  // must outlive it.
  static std::unique_ptr<TrackingStatusEstimator> create(
      const OdometryStatusParameters& parameters);
};

}  // namespace odometry
