#pragma once

#include "odometry/imu_kinematic_state.hpp"

#include <Eigen/Core>

namespace odometry {

struct ImuSample;
struct Output;

// Dead reckoning of one kinematic state from IMU samples (orientation through the quaternion
// matrix exponential, velocity and position by explicit Euler steps), reset to each back-end
// estimate, with an optional decaying correction that hides the jump of a reset.
//
// Threads: not locked; the front end calls it under its input lock.
class ImuFrontEndIntegrator {
 public:
  // `gravity`: magnitude in m/s² of the world's gravity vector (0, 0, -gravity).
  explicit ImuFrontEndIntegrator(double gravity);

  // Advances the state to the sample's time with its gyroscope and accelerometer readings over the
  // interval that ends at the sample. A sample not later than the state only moves the state time.
  // An active correction decays with the integrated time.
  void propagate(const ImuSample& sample);

  // The state with the active correction applied; the state itself is not changed.
  ImuKinematicState blendedState() const;

  // Resets the state and the IMU biases to a back-end output, ending any correction.
  void setFromOutput(const Output& output);

  // Called right after setFromOutput() and the replay of the newer samples: makes blendedState()
  // report `previous` (the prediction reported before the reset) and move to the new state over
  // `duration` seconds of IMU time. A position jump of `maxDeviation` metres or more is taken at
  // once.
  void startCorrection(const ImuKinematicState& previous, double duration, double maxDeviation);

 private:
  ImuKinematicState state_;
  // The correction: offsets of the previous prediction from the state. An all-zero
  // orientation offset (w, x, y, z) means no correction is active.
  Eigen::Vector3d positionOffset_ = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientationOffset_ = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocityOffset_ = Eigen::Vector3d::Zero();
  double correctionDuration_ = 1.0;  // seconds
  double correctionRemaining_ = 0;   // seconds
  Eigen::Vector3d gravity_;
  Eigen::Vector3d accBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroBias_ = Eigen::Vector3d::Zero();
};

}  // namespace odometry
