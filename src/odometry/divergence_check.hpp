#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>

namespace odometry {

struct OdometryPropagationParameters;

// The filter's state around one frame's visual update, in the odometry world frame.
struct FrameMotion {
  double time = 0.0;  // seconds
  // Before the visual update and right after it (metres, m/s).
  Eigen::Vector3d positionBefore = Eigen::Vector3d::Zero();
  Eigen::Vector3d positionAfter = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocityBefore = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocityAfter = Eigen::Vector3d::Zero();
  // After the update, (w, x, y, z): R(q) maps world vectors into the IMU frame.
  Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  // The velocity's covariance before the visual update and right after it, m²/s².
  Eigen::Matrix3d velocityCovarianceBefore = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovarianceAfter = Eigen::Matrix3d::Zero();
  // The tracking status said TRACKING after the update: the corrections of a filter that starts
  // up do not set the level a tracking one keeps.
  bool tracking = false;
  // A zero-velocity update held the velocity over the frame's interval.
  bool heldAtRest = false;
};

// Which evidence showed a diverged state, and its figure.
struct Divergence {
  enum class Kind {
    SPEED,           // m/s
    JUMP,            // the position's step in one update, metres
    TILT,            // degrees between the filter's up and the accelerometer's
    VELOCITY_SCALE,  // the filter's velocity changes over the accelerometer's
    CORRECTIONS,     // the visual updates' normalised velocity corrections over their level
  };
  Kind kind;
  double value;

  // "a speed of 153.2 m/s" and the like.
  std::string describe() const;
};

// Tells a diverged filter by evidence the visual residuals do not give, since a filter that ran
// away still fits its own tracks: a speed or a jump no device this odometry follows makes, a tilt
// the accelerometer contradicts while it reads no net acceleration, velocity changes that do not
// follow those the accelerometer measured (a monocular scale gone wrong), and visual updates that
// suddenly correct the velocity far beyond the level they kept (see InnovationLevelCheck). The
// sensors' own readings are the reference: the raw gyroscope and accelerometer, not the filter's
// estimates of their biases.
//
// Threads: the back end's processing thread only; no lock.
class DivergenceCheck {
 public:
  virtual ~DivergenceCheck() = default;

  // One IMU sample (rad/s, m/s², IMU frame) at `time` seconds, in time order, and the change of
  // the filter's velocity (world, m/s) by its propagation over the sample.
  virtual void addImu(double time,
                      const Eigen::Vector3d& gyro,
                      const Eigen::Vector3d& acc,
                      const Eigen::Vector3d& propagatedVelocityChange) = 0;

  // Judges the state after a frame's visual update, frames in time order; the evidence, when the
  // state is impossible.
  virtual std::optional<Divergence> checkFrame(const FrameMotion& motion) = 0;

  // How far back before its detection the evidence of a divergence may reach, seconds: a state
  // older than this was not part of it.
  virtual double evidenceSeconds() const = 0;
};

// `parameters` must outlive the check; it reads `gravity`. `singleCamera`: the odometry has no
// stereo pair, so nothing visual measures its scale.
std::unique_ptr<DivergenceCheck> buildDivergenceCheck(
    const OdometryPropagationParameters& parameters, bool singleCamera);

}  // namespace odometry
