#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <unordered_map>

namespace odometry {

// Learns the clock offset between camera and IMU from rotation alone: the rotation the camera's
// tracks show between two frames against the gyroscope's integral over the same span of IMU time.
// Rotation needs no scale, position or velocity, so no error of the filter can bias it. With d the
// shift (IMU time = frame time - d), each frame interval [t0, t1] gives
//   θ = G(t1 - d) - G(t0 - d) + b (t1 - t0) + noise,
// G the integral of the gyroscope, b a rate offset constant over the window (the gyroscope's bias
// and the rotation a sideways translation fakes). d is fitted over a sliding window of intervals by
// a robust grid search and Gauss-Newton on the smoothed gyroscope rates, the residuals weighed by
// their covariance; its variance is the larger of the residual scatter's (widened for the
// residuals' correlation from frame to frame) and how far the fit's minimum moves when parts of
// the window are left out. The window tells d only while the camera's rotation rate changes;
// without that the estimate stays empty rather than guessing.
//
// Threads: the back end's processing thread only; no lock.
class TimeShiftEstimator {
 public:
  struct Estimate {
    double shift;     // s
    double variance;  // s²
  };

  virtual ~TimeShiftEstimator() = default;

  // A gyroscope reading (rad/s, IMU axes) at IMU time `time` (s); times increase.
  virtual void addGyro(double time, const Eigen::Vector3d& rate) = 0;

  // The rotation vector (rad, IMU axes) that turns the IMU at frame time `startTime` into the IMU
  // at frame time `endTime` (s, endTime > startTime, in the clock whose offset d is fitted).
  virtual void addRotation(double startTime, double endTime, const Eigen::Vector3d& rotation) = 0;

  // The posterior of d (the prior given at construction and a window's evidence) from the latest
  // window that told d at least three times better (in deviation) than the prior; empty until
  // one did, as without changes of the rotation rate. Refitted at most every half second of
  // frames.
  virtual std::optional<Estimate> estimate() const = 0;
};

// The prior of d is zero with `priorDeviation` (s, > 0); d is searched within three deviations
// either side of zero, the filter's bound on its time shift.
std::unique_ptr<TimeShiftEstimator> buildTimeShiftEstimator(double priorDeviation);

// Track id -> unit viewing ray (camera axes) of one camera's tracks in one frame.
using TrackRays = std::unordered_map<int, Eigen::Vector3d>;

// The rotation vector (camera axes) that turns the camera of the frame with `previous` rays into
// the camera of the frame with `current` rays (a ray r of the current frame lies along R r in the
// previous one), fitted robustly to the tracks both frames saw; empty with fewer than eight.
std::optional<Eigen::Vector3d> rotationBetweenFrames(const TrackRays& previous,
                                                     const TrackRays& current);

}  // namespace odometry
