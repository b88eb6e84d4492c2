/*
 * Turns each input pose into the reported pose, letting sudden jumps of the estimate through
 * gradually. The first frame, a non-positive trail alpha or a deviation beyond the hard limit
 * copies the input to the output and drops the landmarks. Otherwise the position is blended
 * towards the input with the weight from blendWeight(), and the jitter optimizer may then refine
 * the pose. The last reported pose carries over between calls, so frames must come in time order.
 */
#include "odometry/jump_filter.hpp"

#include "codegen/odometry_jump_filter_parameters.hpp"
#include "odometry/jitter_optimizer.hpp"
#include "odometry/output.hpp"
#include "tracker/frame.hpp"

#include <algorithm>
#include <cmath>

namespace odometry {

namespace {

// Below these a deviation counts as none and a time step as zero.
constexpr double kMinDeviation = 1e-10;
constexpr double kMinTimeStep = 1e-10;
// The finite-difference velocity never divides by less.
constexpr double kMinVelocityTimeStep = 1e-8;

class JumpFilterImpl final : public JumpFilter {
 public:
  JumpFilterImpl(const OdometryJumpFilterParameters& parameters, std::int32_t rngSeed)
      : parameters_(parameters), jitterOptimizer_(createJitterOptimizer(parameters, rngSeed)) {}

  void filter(const JumpFilterInput& input,
              const tracker::Camera& camera,
              Output& output,
              const std::vector<tracker::Frame*>& frames) override {
    const OdometryJumpFilterParameters& p = parameters_;
    const double alpha = p.jumpFilterPoseTrailAlpha;
    const JumpFilterPose& pose = input.pose;
    if (resetPending_ || alpha <= 0) {
      resetPending_ = false;
      restartFrom(pose, output);
      return;
    }
    const double maxDeviation = p.jumpFilterMaxDeviation;
    // The hard limit is tested with the full displacement, before the sticky scaling shortens it.
    if ((pose.position - input.displacement - state_.position).squaredNorm() >
        maxDeviation * maxDeviation) {
      restartFrom(pose, output);
      return;
    }

    // Squared speed, rounded to single precision; a visually still camera counts as not moving.
    const float squaredSpeed =
        output.stationaryVisual ? 0.0f : static_cast<float>(pose.velocity.squaredNorm());
    const float stickySpeed = p.jumpFilterStickyThresholdVelocity;
    double stick = 0.0;
    Eigen::Vector3d displacement = input.displacement;
    if (stickySpeed > 0 && double(stickySpeed) * double(stickySpeed) > double(squaredSpeed)) {
      const float speed = std::sqrt(squaredSpeed);
      // The sticky limit is a floor on the scale. With a threshold of 0.1 m/s, a speed of 0.025
      // m/s and a limit of 0.1, the scale is 0.25 and `stick` 0.75.
      const float scale = std::max(p.jumpFilterStickyLimit, speed / stickySpeed);
      displacement = double(scale) * input.displacement;
      stick = 1.0f - scale;
    }

    // Must precede optimize(), which takes its starting orientation from `state_` and leaves it
    // there when it fails.
    state_.orientation = pose.orientation;
    state_.angularVelocity = pose.angularVelocity;
    const double deviation = (pose.position - (state_.position + displacement)).norm();
    const double softLimit = p.jumpFilterMaxDeviationSoft;
    const double dt = input.timeStep;
    // With a time constant of dt / alpha, the exponential in blendWeight() becomes exp(-alpha),
    // whatever the frame interval.
    const double weight =
        blendWeight(deviation, displacement.norm(), dt, alpha, dt / alpha, softLimit);

    // Throws on an empty `frames`; the restarts above return before needing one.
    const Eigen::Matrix4d imuToCamera = frames.at(0)->getImuToCamera();
    const Eigen::Vector3d previous = state_.position;
    const Eigen::Vector3d blended = (1 - weight) * previous + weight * pose.position;
    bool optimized = false;
    if (p.jumpFilterJitterOptimizerEnabled && deviation <= softLimit) {
      optimized = jitterOptimizer_->optimize(blended, camera, output, imuToCamera, state_);
      if (optimized) {
        // A still device holds back part of the refined motion.
        state_.position = stick * blended + (1 - stick) * state_.position;
        state_.velocity = (1 - stick) * pose.velocity;
      } else {
        state_.position = blended;
      }
    } else {
      state_.position = blended;
      // Landmarks made around the earlier poses would pull a later refinement back. A failed
      // optimize() has already cleared its own.
      if (deviation > softLimit) jitterOptimizer_->clearLandmarks();
    }
    if (!optimized) {
      state_.velocity = (blended - previous) / std::max(dt, kMinVelocityTimeStep);
    }
    // Comes last because optimize() measures landmark distances from the position `output` still
    // holds on entry.
    writePose(state_, output);
  }

  void setDebugVisualizer(DebugVisualizer* visualizer) override {
    jitterOptimizer_->setDebugVisualizer(visualizer);
  }

 private:
  // Reports `pose` unchanged and continues from it.
  void restartFrom(const JumpFilterPose& pose, Output& output) {
    state_ = pose;
    jitterOptimizer_->clearLandmarks();
    writePose(pose, output);
  }

  const OdometryJumpFilterParameters& parameters_;
  std::unique_ptr<JitterOptimizer> jitterOptimizer_;
  // Starts true, so the first frame is reported as it came.
  bool resetPending_ = true;
  JumpFilterPose state_;  // the pose reported last; meaningless while a reset is pending
};

}  // namespace

double JumpFilter::blendWeight(double deviation,
                               double stepLength,
                               double timeStep,
                               double alpha,
                               double timeConstant,
                               double softLimit) {
  if (deviation <= kMinDeviation) return 0.0;
  // With alpha 0.1, a step of 0.02 m and a deviation of 0.01 m the weight is 0.2; without motion
  // it is zero up to the soft limit.
  double weight = std::min(alpha * stepLength / deviation, 1.0);
  if (deviation > softLimit && timeStep > kMinTimeStep && timeConstant > 0) {
    // Past the soft limit the weight grows from zero with the excess, so even a resting device
    // converges. A deviation of 0.4 m, a limit of 0.1 m and an exponent of -0.1 give 0.095 × 0.75,
    // about 0.071.
    weight =
        std::max(weight, (1 - std::exp(-timeStep / timeConstant)) * (1 - softLimit / deviation));
  }
  return weight;
}

void JumpFilter::writePose(const JumpFilterPose& pose, Output& output) {
  output.setPosition(pose.position);
  output.setOrientation(pose.orientation);
  output.setVelocity(pose.velocity);
  output.angularVelocity = pose.angularVelocity.cast<float>();
}

std::unique_ptr<JumpFilter> createJumpFilter(const OdometryJumpFilterParameters& parameters,
                                             std::int32_t rngSeed) {
  return std::make_unique<JumpFilterImpl>(parameters, rngSeed);
}

}  // namespace odometry
