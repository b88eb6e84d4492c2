#pragma once

#include "odometry/slam_handler.hpp"

#include "support/simulator.hpp"
#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace odometry {
class DebugVisualizer;
struct Parameters;
}  // namespace odometry

namespace util {
class Bitmap;
}

// The whole odometry on a simulated recording, judged against its truth, for end-to-end tests and
// the accuracy benchmarks.

namespace support {

// One frame output with the truth at its time.
struct RunOutput {
  double time = 0.0;  // seconds
  int status = 0;     // internal status, kTrackingStatus when tracking
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // IMU in the odometry's world, metres
  // (w, x, y, z) in the filter's convention: R(q) maps world vectors into the IMU frame.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s
  // The filter's bias estimates, IMU frame: gyroscope rad/s, accelerometer m/s².
  Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
  // The truth at the output's frame, in the cameras' clock: `time` is in the IMU's, which the
  // pipeline converts to with the camera–IMU time shift it applies.
  sim::TrajectoryState truth;
};

// The internal status of a tracking output.
constexpr int kTrackingStatus = 2;

// Speeds are judged from this long after the first tracking output on, seconds.
constexpr double kSpeedSettleSeconds = 2.0;
// A speed is off when it differs from the truth by more than this share of the true speed, or of
// kSlowSpeed when slower (a hover's few centimetres per second are not judged relatively).
constexpr double kSpeedTolerance = 0.2;
constexpr double kSlowSpeed = 0.5;  // m/s

// An estimate has diverged where a tracking output's speed, from kDivergenceSettleSeconds after
// the first tracking output on, is off the true speed by more than kDivergedSpeedShare of it plus
// kDivergedSpeedSlack; or where the position moves between two consecutive tracking outputs by
// more than the true displacement, plus that speed error over their interval, plus kJumpSlack
// (what one frame's correction may move it).
constexpr double kDivergenceSettleSeconds = 1.0;
constexpr double kDivergedSpeedShare = 0.3;
constexpr double kDivergedSpeedSlack = 0.1;  // m/s
constexpr double kJumpSlack = 0.05;          // metres

// How far off the true speed `trueSpeed` a speed may be before the estimate counts as diverged,
// m/s.
double speedTolerance(double trueSpeed);

// The camera–IMU time shift is read this long after the device starts to move, seconds.
constexpr double kTimeShiftReadSeconds = 20.0;

// An output's speed against the truth.
struct SpeedMoment {
  double time = 0.0;  // seconds
  int status = 0;
  double estimated = 0.0;  // m/s
  double truth = 0.0;      // m/s
};

// The move from one tracking output to the next.
struct PositionStep {
  double time = 0.0;       // of the later output, seconds
  double estimated = 0.0;  // metres
  double allowed = 0.0;    // metres: the true displacement plus the tolerance
};

struct OdometryRun {
  std::vector<RunOutput> outputs;       // every frame output, in order
  double motionStart = 0.0;             // when the device starts to move, seconds
  std::optional<double> firstTracking;  // time of the first tracking output, seconds
  double pathLength = 0.0;              // metres travelled over the whole recording
  // Root-mean-square position error of the tracking outputs after aligning yaw and translation,
  // metres; none with fewer than 3 tracking outputs.
  std::optional<double> trajectoryError;
  // Tracking outputs per frame from the first tracking output on.
  double trackingShare = 0.0;
  // Tracking outputs kSpeedSettleSeconds or more after the first one, and how many of them had a
  // speed off by more than kSpeedTolerance; the worst relative speed error among them.
  int judgedSpeeds = 0;
  int speedsOff = 0;
  double worstSpeedError = 0.0;
  // From kDivergenceSettleSeconds after the first tracking output on: the tracking outputs whose
  // speed had diverged, and the output of any status whose speed was furthest off.
  int divergedSpeeds = 0;
  std::optional<SpeedMoment> worstSpeed;
  // Moves between consecutive tracking outputs further than the motion allows, and the one
  // furthest against what it allows; none with fewer than 2 tracking outputs.
  int impossibleJumps = 0;
  std::optional<PositionStep> largestJump;
  // The camera–IMU time shift the pipeline applies kTimeShiftReadSeconds after the device starts
  // to move: the filter's estimate plus `imuToCameraShiftSeconds`, seconds by which the frames'
  // time stamps run behind the IMU's (the simulator's −imuTimeOffset). None for a shorter
  // recording, without a back end then, or without `estimateImuCameraTimeShift`.
  std::optional<double> timeShift;
  // The same at the end of the recording, whatever its length.
  std::optional<double> finalTimeShift;

  // The filter's own position at the last tracking output, in the odometry's world: it differs
  // from the last output's once SLAM has moved the map frame away from the odometry's.
  Eigen::Vector3d finalFilterPosition = Eigen::Vector3d::Zero();

  // trajectoryError as a share of pathLength, none without one.
  std::optional<double> errorShare() const;
};

// What a run with SLAM adds: the engine maker (empty: no SLAM) and an observer handed to the back
// end before the first sample (may be null). A faulty run's sensors: `images` may rewrite a
// frame's images (frame time, one per camera), `gyro` a gyroscope reading and `acc` an
// accelerometer reading (time, reading) before the odometry gets them; empty, they pass unchanged.
struct RunHooks {
  odometry::SlamFactory slamFactory;
  std::shared_ptr<odometry::DebugVisualizer> visualizer;
  std::function<void(double, std::vector<std::shared_ptr<util::Bitmap>>&)> images;
  std::function<Eigen::Vector3d(double, const Eigen::Vector3d&)> gyro;
  std::function<Eigen::Vector3d(double, const Eigen::Vector3d&)> acc;
};

// Feeds `simulator`'s IMU samples and images of its first `cameraCount` cameras (1 or 2) in time
// order through the odometry pipeline, inline, with `parameters` (stereo set from the camera
// count) and the simulator's calibration, and judges the frame outputs. Images are rendered
// ahead on `renderThreads` threads; the outputs do not depend on their number.
OdometryRun runOdometry(const sim::Simulator& simulator,
                        const odometry::Parameters& parameters,
                        int cameraCount,
                        int renderThreads,
                        const RunHooks& hooks = {});

// Angle (degrees) between the filter's and the true up direction at `output`.
double tiltError(const RunOutput& output);

// `run`'s tracking output within a microsecond of `time` (seconds), null without one.
const RunOutput* trackingOutputAt(const OdometryRun& run, double time);

// A run's tracking outputs at some times (those without one left out), with the truth there.
struct TimedTrack {
  std::vector<double> times;
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
};
TimedTrack trackAt(const OdometryRun& run, const std::vector<double>& times);

// The trajectory error, as OdometryRun::trajectoryError, of `run`'s tracking outputs at `times`
// (seconds; an output within a microsecond of a time counts), none with fewer than 3 of them.
std::optional<double> trajectoryErrorAt(const OdometryRun& run, const std::vector<double>& times);

}  // namespace support
