// The velocity scale. Over a frame interval the filter's velocity changes by its propagation
// with the accelerometer, a, and by the visual update's correction, c; its total change is
// f = a + c. Summed over blocks of about half a second (b = 1..n), a healthy filter's velocity
// follows the accelerometer: f_b = a_b + e + r_b, with e a constant correction (an accelerometer
// bias or a small tilt error leaks a steady acceleration into a) and r_b the scatter of the
// corrections. A filter whose scale has collapsed or blown up follows it by another factor s:
// f_b = s·a_b + e + r_b. Least squares over the window with the 3-vector intercept e:
//
//   s  = Σ_b (a_b − ā)·(f_b − f̄) / D,   D = Σ_b |a_b − ā|²,
//   se = sqrt(Σ_b |(f_b − f̄) − s·(a_b − ā)|² / (3n − 4) / D),
//
// where 3n − 4 counts the n blocks' three components less the slope and the intercept. The
// test needs the accelerometer to vary: sqrt(D / n) per block second is the excitation.
//
// The fit over the newest few blocks finds a scale gone wrong; the fit over a window twice as long
// must agree, and lie no further off on the same side: a scale that comes back on its own leaves
// the newest blocks nearer 1 than the whole window, and a restart then starts again without a
// speed and loses what the filter regained. A wrong scale keeps its slope, while the corrections of
// a sound monocular filter drift slowly and correlate over blocks, beyond what the residuals of a
// few blocks show: such a filter's short fit can lie 5 standard errors beyond the bounds at one
// block, with its speed on the truth, and back inside them at the next. A false alarm restarts a
// moving filter, which starts again without knowing its speed.
//
// A monocular start whose scale came out several times too large keeps it for seconds, and the
// long window then still holds the start's own convergence, whose corrections swamp its fit. Its
// visual updates meanwhile push the speed on by metres per second, further than a tracking
// filter's corrections go, and that agrees with the short fit instead: over the last two seconds,
// from a frame that tracked, the corrections' sum beyond 1 m/s and three of the filter's largest
// velocity deviations. A sound filter's corrections take out what the accelerometer's integration
// drifts by (a bias, a small tilt: a few tenths of m/s²); a start that converges may correct
// more, but its velocity changes follow the accelerometer's.

#include "odometry/divergence_check.hpp"

#include "codegen/odometry_propagation_parameters.hpp"
#include "odometry/innovation_level_check.hpp"
#include "util/pose_math.hpp"
#include "util/text.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <deque>

namespace odometry {

namespace {

// Faster than any handheld device, robot, drone or road vehicle the odometry follows: a filter
// beyond it has run away, and a visual update that moves the position further in one frame
// interval than such a speed would is a jump no motion makes.
constexpr double kMaxSpeed = 100.0;  // m/s

// The accelerometer's mean over about this long (an exponential window), turned with the
// gyroscope into the current IMU frame, is the up direction whenever the device has no net
// acceleration over it.
constexpr double kTiltSeconds = 1.0;
// A mean specific force within this share of gravity reads as no net acceleration: a steady
// horizontal acceleration of 2.4 m/s² already lifts it by 3 %, and scale errors and biases of
// MEMS accelerometers stay below it.
constexpr double kRestForceShare = 0.03;
// With no net acceleration, the filter's up may differ from the accelerometer's by what an
// acceleration that the force share hides tilts it (14°) and a few degrees of its own error;
// a tilt further off leaks a third of gravity into the velocity.
constexpr double kMaxTiltDegrees = 20.0;
// A single camera cannot tell the gravity a wrong tilt leaks from a scale that grows: its visual
// updates fit the leak, and the speed runs away within a few seconds (13 degrees leak 2.2 m/s²).
// A mean force within 1 % of gravity hides at most 1.4 m/s² of horizontal acceleration (8
// degrees); with a few degrees of the filter's own error, an up further off is a wrong tilt.
constexpr double kStillForceShare = 0.01;
constexpr double kMaxStillTiltDegrees = 11.0;

// Blocks of the velocity-scale test: how many the short fit weighs, how many the long one that
// must agree, and how many either needs.
constexpr double kBlockSeconds = 0.5;
constexpr std::size_t kShortBlocks = 6;
constexpr std::size_t kBlocks = 2 * kShortBlocks;
constexpr std::size_t kMinBlocks = 4;
// The accelerometer's variation the slope needs, m/s²: well above what a drifting bias and
// averaged rotor vibration give over a block.
constexpr double kMinExcitation = 0.1;
// The filter's velocity changes by less than 70 % of the accelerometer's, or more than 1 / 0.7 of
// them: its scale, and so its speed, is off by more than 30 %.
constexpr double kMinScale = 0.7;
// Standard errors the slope must lie beyond the healthy 1: a false alarm restarts a healthy
// filter.
constexpr double kSignificance = 5.0;

// The corrections' sum that confirms a short fit: over this long, beyond this much (0.5 m/s²
// held for the whole window) and this many velocity deviations.
constexpr double kCorrectionSeconds = 2.0;
constexpr double kMaxCorrection = 1.0;  // m/s
constexpr double kCorrectionDeviations = 3.0;

constexpr double kDegrees = 180.0 / M_PI;

class DivergenceCheckImpl final : public DivergenceCheck {
 public:
  DivergenceCheckImpl(const OdometryPropagationParameters& parameters, bool singleCamera)
      : gravity_(parameters.gravity),
        singleCamera_(singleCamera),
        innovationLevel_(buildInnovationLevelCheck()) {}

  void addImu(double time,
              const Eigen::Vector3d& gyro,
              const Eigen::Vector3d& acc,
              const Eigen::Vector3d& propagatedVelocityChange) override {
    const double dt = imuSeen_ && time > lastImuTime_ ? time - lastImuTime_ : 0.0;
    imuSeen_ = true;
    lastImuTime_ = time;
    // The IMU frame turned by gyro·dt: a direction fixed in the world turns the other way in it.
    const double angle = gyro.norm() * dt;
    if (angle > 0.0) {
      meanForce_ = Eigen::AngleAxisd(-angle, gyro.normalized()) * meanForce_;
    }
    const double decay = std::exp(-dt / kTiltSeconds);
    meanForce_ = decay * meanForce_ + dt * acc;
    forceWeight_ = decay * forceWeight_ + dt;
    forceSeconds_ += dt;
    frameVelocityChange_ += propagatedVelocityChange;
  }

  std::optional<Divergence> checkFrame(const FrameMotion& motion) override {
    const double interval = framesSeen_ ? motion.time - lastFrameTime_ : 0.0;
    framesSeen_ = true;
    lastFrameTime_ = motion.time;
    const Eigen::Vector3d propagated = frameVelocityChange_;
    frameVelocityChange_.setZero();

    const double speed = motion.velocityAfter.norm();
    if (speed > kMaxSpeed) return Divergence{Divergence::Kind::SPEED, speed};
    const double jump = (motion.positionAfter - motion.positionBefore).norm();
    if (interval > 0.0 && jump > kMaxSpeed * interval) {
      return Divergence{Divergence::Kind::JUMP, jump};
    }
    if (const std::optional<double> tilt = tiltAgainstAccelerometer(motion.orientation)) {
      return Divergence{Divergence::Kind::TILT, *tilt};
    }
    const Eigen::Vector3d correction = motion.velocityAfter - motion.velocityBefore;
    addCorrection(motion, correction);
    if (const std::optional<double> scale = velocityScale(motion.time, propagated, correction)) {
      return Divergence{Divergence::Kind::VELOCITY_SCALE, *scale};
    }
    if (motion.heldAtRest) {
      innovationLevel_->restart();
    } else if (motion.tracking) {
      innovationLevel_->addFrame(
          motion.time, correction, motion.velocityCovarianceBefore, motion.velocityCovarianceAfter);
      if (const std::optional<double> rise = innovationLevel_->rise()) {
        return Divergence{Divergence::Kind::CORRECTIONS, *rise};
      }
    }
    return std::nullopt;
  }

  double evidenceSeconds() const override {
    // The short fit finds the divergence; the long one only confirms it.
    return std::max(kBlockSeconds * double(kShortBlocks), innovationLevel_->evidenceSeconds());
  }

 private:
  struct Correction {
    double time;               // seconds
    Eigen::Vector3d velocity;  // the visual update's change of the velocity, m/s
    double deviation;          // of the velocity before the update, m/s
    bool tracking;
  };

  struct Block {
    Eigen::Vector3d propagated = Eigen::Vector3d::Zero();  // a_b
    Eigen::Vector3d total = Eigen::Vector3d::Zero();       // f_b
    double seconds = 0.0;
  };

  // The angle (degrees) between the filter's up and the accelerometer's mean, when that mean
  // reads no net acceleration and the angle is beyond what the acceleration it may hide allows.
  std::optional<double> tiltAgainstAccelerometer(const Eigen::Vector4d& orientation) const {
    if (forceSeconds_ < kTiltSeconds) return std::nullopt;
    const Eigen::Vector3d force = meanForce_ / forceWeight_;
    const double share = std::abs(force.norm() - gravity_) / gravity_;
    if (share > kRestForceShare) return std::nullopt;
    const double limit =
        singleCamera_ && share <= kStillForceShare ? kMaxStillTiltDegrees : kMaxTiltDegrees;
    const Eigen::Vector3d up =
        util::quaternionToRotationMatrix(orientation) * Eigen::Vector3d::UnitZ();
    const double degrees = std::atan2(up.cross(force).norm(), up.dot(force)) * kDegrees;
    if (degrees > limit) return degrees;
    return std::nullopt;
  }

  // Keeps the frame's correction, and of the older ones those since the window's reference.
  void addCorrection(const FrameMotion& motion, const Eigen::Vector3d& correction) {
    corrections_.push_back({motion.time,
                            correction,
                            std::sqrt(motion.velocityCovarianceBefore.trace()),
                            motion.tracking});
    while (corrections_.size() >= 2 && corrections_[1].time <= correctionWindowStart()) {
      corrections_.pop_front();
    }
  }

  // A microsecond of slack keeps a frame exactly kCorrectionSeconds old in the window.
  double correctionWindowStart() const {
    return corrections_.back().time - kCorrectionSeconds + 1e-6;
  }

  // The visual updates since the newest frame at least kCorrectionSeconds old, a tracking one,
  // moved the velocity further than kMaxCorrection and kCorrectionDeviations of the largest
  // velocity deviation since.
  bool correctedBeyondTracking() const {
    const Correction& reference = corrections_.front();
    if (reference.time > correctionWindowStart() || !reference.tracking) return false;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double deviation = 0.0;
    for (std::size_t k = 1; k < corrections_.size(); ++k) {
      sum += corrections_[k].velocity;
      deviation = std::max(deviation, corrections_[k].deviation);
    }
    return sum.norm() > kMaxCorrection + kCorrectionDeviations * deviation;
  }

  // Adds the frame to the open block; when that closes, the slope s of the derivation at the top
  // over the newest kShortBlocks, if the corrections' sum agrees or the long fit, over more blocks
  // than the short one and up to kBlocks, agrees without being nearer 1: the fits need enough
  // blocks and an accelerometer that varied enough, and s must lie beyond both kMinScale and
  // kSignificance standard errors from 1.
  std::optional<double> velocityScale(double time,
                                      const Eigen::Vector3d& propagated,
                                      const Eigen::Vector3d& correction) {
    if (!blockOpen_) {
      blockOpen_ = true;
      blockStart_ = time;
    }
    open_.propagated += propagated;
    open_.total += propagated + correction;
    // A microsecond of slack keeps frames exactly a block apart in one block.
    if (time - blockStart_ < kBlockSeconds - 1e-6) return std::nullopt;
    open_.seconds = time - blockStart_;
    blocks_[nextBlock_] = open_;
    nextBlock_ = (nextBlock_ + 1) % kBlocks;
    if (blockCount_ < kBlocks) ++blockCount_;
    open_ = Block();
    blockStart_ = time;

    const std::optional<double> slope = offScale(kShortBlocks);
    if (!slope) return std::nullopt;
    if (correctedBeyondTracking()) return slope;
    // With no more blocks than the short fit, the long fit is the short one and confirms nothing:
    // a start's first block, where the filter finds its velocity, would set both slopes alone.
    if (blockCount_ <= kShortBlocks) return std::nullopt;
    const std::optional<double> longSlope = offScale(kBlocks);
    if (!longSlope) return std::nullopt;
    // The whole window further off on the same side: the scale is coming back on its own.
    const bool recovering = *slope > 0.0 && *longSlope > 0.0 &&
                            (*slope < 1.0) == (*longSlope < 1.0) &&
                            std::abs(std::log(*slope)) < std::abs(std::log(*longSlope));
    if (recovering) return std::nullopt;
    return slope;
  }

  // The slope over the newest `count` blocks (or all there are), when it tells a scale off.
  std::optional<double> offScale(std::size_t count) const {
    const std::size_t used = std::min(count, blockCount_);
    if (used < kMinBlocks) return std::nullopt;
    // The newest block sits just before nextBlock_ in the ring.
    const auto block = [&](std::size_t age) -> const Block& {
      return blocks_[(nextBlock_ + kBlocks - 1 - age) % kBlocks];
    };
    Eigen::Vector3d meanPropagated = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanTotal = Eigen::Vector3d::Zero();
    double seconds = 0.0;
    for (std::size_t b = 0; b < used; ++b) {
      meanPropagated += block(b).propagated;
      meanTotal += block(b).total;
      seconds += block(b).seconds;
    }
    const double n = double(used);
    meanPropagated /= n;
    meanTotal /= n;
    double variation = 0.0;
    double covariation = 0.0;
    for (std::size_t b = 0; b < used; ++b) {
      const Eigen::Vector3d a = block(b).propagated - meanPropagated;
      variation += a.squaredNorm();
      covariation += a.dot(block(b).total - meanTotal);
    }
    // The RMS variation per block over the mean block length.
    if (std::sqrt(variation / n) < kMinExcitation * seconds / n) return std::nullopt;
    const double slope = covariation / variation;
    double residual = 0.0;
    for (std::size_t b = 0; b < used; ++b) {
      const Eigen::Vector3d a = block(b).propagated - meanPropagated;
      residual += (block(b).total - meanTotal - slope * a).squaredNorm();
    }
    const double standardError = std::sqrt(residual / (3.0 * n - 4.0) / variation);
    const bool outside = slope < kMinScale || slope > 1.0 / kMinScale;
    if (outside && std::abs(slope - 1.0) > kSignificance * standardError) return slope;
    return std::nullopt;
  }

  const double gravity_;  // m/s²
  const bool singleCamera_;
  const std::unique_ptr<InnovationLevelCheck> innovationLevel_;

  bool imuSeen_ = false;
  double lastImuTime_ = 0.0;
  // The exponentially weighted sum of specific forces in the current IMU frame and its weight.
  Eigen::Vector3d meanForce_ = Eigen::Vector3d::Zero();
  double forceWeight_ = 0.0;
  double forceSeconds_ = 0.0;                                      // of IMU samples behind the mean
  Eigen::Vector3d frameVelocityChange_ = Eigen::Vector3d::Zero();  // propagation since the frame

  bool framesSeen_ = false;
  double lastFrameTime_ = 0.0;
  bool blockOpen_ = false;
  double blockStart_ = 0.0;
  Block open_;
  std::array<Block, kBlocks> blocks_;
  std::size_t nextBlock_ = 0;
  std::size_t blockCount_ = 0;
  // The frames since the newest one at least kCorrectionSeconds old, that one included.
  std::deque<Correction> corrections_;
};

}  // namespace

std::string Divergence::describe() const {
  switch (kind) {
    case Kind::SPEED:
      return util::format("a speed of %.1f m/s", value);
    case Kind::JUMP:
      return util::format("a jump of %.2f m in one update", value);
    case Kind::TILT:
      return util::format("a tilt %.0f degrees off the accelerometer's", value);
    case Kind::VELOCITY_SCALE:
      return util::format("velocity changes %.2f times those the accelerometer measured", value);
    case Kind::CORRECTIONS:
      return util::format("visual velocity corrections %.0f times their recent level", value);
  }
  return "";
}

std::unique_ptr<DivergenceCheck> buildDivergenceCheck(
    const OdometryPropagationParameters& parameters, bool singleCamera) {
  return std::make_unique<DivergenceCheckImpl>(parameters, singleCamera);
}

}  // namespace odometry
