#pragma once

#include "odometry/ekf.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace testsupport {

// A level drive at constant speed through segments of constant yaw rate, with the exact IMU
// readings it produces: a filter propagated with them from the true start state follows the
// drive up to its integration error. World z up, gravity `gravity` m/s², the IMU's x axis along
// the direction of travel.
class PlanarDrive {
 public:
  struct Segment {
    double duration;  // seconds
    double yawRate;   // rad/s, positive turning left
  };

  struct State {
    Eigen::Vector3d position;
    Eigen::Vector3d velocity;
    double heading;  // rad from world x towards world y
    double yawRate;
  };

  PlanarDrive(double speed, std::vector<Segment> segments, double gravity = 9.819)
      : speed_(speed), segments_(std::move(segments)), gravity_(gravity) {}

  // The state at t seconds from the start (the last segment goes on past its end).
  State at(double t) const {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    double heading = 0.0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      const Segment& s = segments_[i];
      const bool last = i + 1 == segments_.size();
      const double tau = last ? t : std::min(t, s.duration);
      position += travel(heading, s.yawRate, tau);
      if (last || t <= s.duration)
        return {
            position, velocity(heading + s.yawRate * tau), heading + s.yawRate * tau, s.yawRate};
      heading += s.yawRate * s.duration;
      t -= s.duration;
    }
    return {position, velocity(heading), heading, 0.0};
  }

  // The filter's orientation (it maps world vectors into the IMU frame) at a heading.
  static Eigen::Vector4d filterOrientation(double heading) {
    return Eigen::Vector4d(std::cos(heading / 2), 0, 0, -std::sin(heading / 2));
  }

  // Gyroscope and accelerometer readings at t: the turn rate, and gravity plus the centripetal
  // acceleration towards the inside of the turn.
  void imu(double t, Eigen::Vector3d& gyro, Eigen::Vector3d& acc) const {
    const State s = at(t);
    gyro = Eigen::Vector3d(0, 0, s.yawRate);
    acc = Eigen::Vector3d(0, speed_ * s.yawRate, gravity_);
  }

  // Puts `ekf` on the true state at time 0 and starts its clock there.
  void start(odometry::EKF& ekf) const {
    const State s = at(0.0);
    Eigen::VectorXd state = ekf.state();
    const odometry::EkfStateLayout& layout = ekf.layout();
    state.segment<3>(layout.positionIndex(-1)) = s.position;
    state.segment<3>(layout.index(odometry::EkfVariable::VEL)) = s.velocity;
    state.segment<4>(layout.orientationIndex(-1)) = filterOrientation(s.heading);
    ekf.setState(state);
    Eigen::Vector3d gyro, acc;
    imu(0.0, gyro, acc);
    ekf.predict(gyro, acc, 0.0);
  }

  // Propagates `ekf` from `from` to `to` seconds with readings every `step` seconds.
  void propagate(odometry::EKF& ekf, double from, double to, double step) const {
    for (double t = from + step; t <= to + 1e-9; t += step) {
      Eigen::Vector3d gyro, acc;
      imu(t, gyro, acc);
      ekf.predict(gyro, acc, t);
      ekf.normalizeQuaternions(true);
    }
  }

 private:
  Eigen::Vector3d velocity(double heading) const {
    return speed_ * Eigen::Vector3d(std::cos(heading), std::sin(heading), 0);
  }

  Eigen::Vector3d travel(double heading, double yawRate, double tau) const {
    if (yawRate == 0.0) return velocity(heading) * tau;
    const double r = speed_ / yawRate;
    const double end = heading + yawRate * tau;
    return Eigen::Vector3d(
        r * (std::sin(end) - std::sin(heading)), r * (std::cos(heading) - std::cos(end)), 0);
  }

  double speed_;
  std::vector<Segment> segments_;
  double gravity_;
};

}  // namespace testsupport
