// Orientation step. With q the world-to-IMU quaternion (w, x, y, z) and ω the bias-corrected
// gyroscope rate in IMU coordinates, q̇ = -½ (0, ω) ⊗ q = -½ Ω(ω) q, where
//
//          | 0   -ωx  -ωy  -ωz |
//   Ω(ω) = | ωx   0   -ωz   ωy |
//          | ωy   ωz   0   -ωx |
//          | ωz  -ωy   ωx   0  |
//
// Holding ω constant over the step, q(t + Δt) = exp(-(Δt/2) Ω(ω)) q(t).
//
// Correction. With the previous prediction P and the new state N, Δq = N ⊗ P*, and the reported
// orientation is conj(s) ⊗ q with s = slerp(Δq → identity, 1 − r), r the remaining fraction: at
// r = 1 this is P ⊗ N* ⊗ N = P, at r = 0 it is the state itself.
#include "odometry/imu_front_end_integrator.hpp"

#include "odometry/output.hpp"
#include "odometry/sample_sync.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <unsupported/Eigen/MatrixFunctions>

namespace odometry {

ImuFrontEndIntegrator::ImuFrontEndIntegrator(double gravity) : gravity_(0, 0, -gravity) {}

void ImuFrontEndIntegrator::propagate(const ImuSample& sample) {
  const double dt = sample.time - state_.time;
  state_.time = sample.time;
  if (dt <= 0) {
    return;
  }
  const Eigen::Vector3d w = sample.gyro - gyroBias_;
  Eigen::Matrix4d omega;
  // clang-format off
  omega << 0,    -w.x(), -w.y(), -w.z(),
           w.x(), 0,     -w.z(),  w.y(),
           w.y(), w.z(),  0,     -w.x(),
           w.z(), -w.y(), w.x(),  0;
  // clang-format on
  const Eigen::Matrix4d step = (-0.5 * dt * omega).exp();
  const Eigen::Vector4d q = step * state_.orientation;
  const Eigen::Matrix3d imuToWorld = util::quaternionToRotationMatrix(q).transpose();

  state_.position += state_.velocity * dt;
  state_.acceleration = imuToWorld * (sample.acc - accBias_) + gravity_;
  state_.velocity += state_.acceleration * dt;
  state_.orientation = q;
  state_.angularVelocity = imuToWorld * w;

  if (correctionRemaining_ > 0) {
    correctionRemaining_ -= dt;
    if (correctionRemaining_ <= 0) {
      correctionRemaining_ = 0;
      orientationOffset_.setZero();
    }
  }
}

ImuKinematicState ImuFrontEndIntegrator::blendedState() const {
  if (!(orientationOffset_.squaredNorm() > 0)) {
    return state_;
  }
  const double r = correctionRemaining_ / correctionDuration_;
  ImuKinematicState blended = state_;
  blended.position += r * positionOffset_;
  blended.velocity += r * velocityOffset_;
  const Eigen::Quaterniond s =
      util::quaternionFromWxyz(orientationOffset_).slerp(1 - r, Eigen::Quaterniond::Identity());
  Eigen::Vector4d orientation =
      util::wxyzFromQuaternion(s.conjugate() * util::quaternionFromWxyz(state_.orientation));
  const double norm = orientation.norm();
  if (norm > 0) {
    orientation /= norm;
  }
  blended.orientation = orientation;
  // The IMU-frame rate is kept and re-expressed in the corrected frame.
  blended.angularVelocity = util::quaternionToRotationMatrix(orientation).transpose() *
                            util::quaternionToRotationMatrix(state_.orientation) *
                            state_.angularVelocity;
  return blended;
}

void ImuFrontEndIntegrator::setFromOutput(const Output& output) {
  state_.time = output.time;
  state_.position = output.getPosition();
  state_.orientation = output.getOrientation();
  state_.velocity = output.getVelocity();
  state_.angularVelocity = output.angularVelocity.cast<double>();
  state_.acceleration = output.acceleration.cast<double>();
  accBias_ = output.getAccBias();
  gyroBias_ = output.getGyroBias();
  orientationOffset_.setZero();
}

void ImuFrontEndIntegrator::startCorrection(const ImuKinematicState& previous,
                                            double duration,
                                            double maxDeviation) {
  const ImuKinematicState now = blendedState();
  positionOffset_ = previous.position - now.position;
  velocityOffset_ = previous.velocity - now.velocity;
  Eigen::Vector4d offset =
      util::wxyzFromQuaternion(util::quaternionFromWxyz(now.orientation) *
                               util::quaternionFromWxyz(previous.orientation).conjugate());
  const double norm = offset.norm();
  if (norm > 0) {
    offset /= norm;
  }
  orientationOffset_ = offset;
  if (maxDeviation * maxDeviation > positionOffset_.squaredNorm()) {
    correctionDuration_ = duration;
    correctionRemaining_ = duration;
  } else {
    orientationOffset_.setZero();
  }
}

}  // namespace odometry
