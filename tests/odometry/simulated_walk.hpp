#pragma once

#include "odometry/ekf.hpp"

#include "support/simulator.hpp"
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace testsupport {

// The simulator's walk as the filter sees it: the true state in the filter's conventions and the
// exact IMU readings of the motion, so a filter propagated with them from the true start follows
// the walk up to its integration error. The walk may be stretched: `spaceScale` k and `timeScale`
// m give the path k·p(t/m), turning the room-sized walk into a drive long enough for a GNSS
// alignment while its accelerations (k/m² of the walk's) stay those of a person or a slow vehicle.
class SimulatedWalk {
 public:
  struct State {
    Eigen::Vector3d position;     // IMU in the world, metres
    Eigen::Vector4d orientation;  // (w, x, y, z), the filter's: R(q) maps world into IMU
    Eigen::Vector3d velocity;     // world, m/s
    Eigen::Vector3d gyro;         // IMU frame, rad/s
    Eigen::Vector3d acc;          // specific force in the IMU frame, m/s²
  };

  // `simulator` must outlive the walk.
  explicit SimulatedWalk(const sim::Simulator& simulator,
                         double spaceScale = 1.0,
                         double timeScale = 1.0)
      : simulator_(simulator), spaceScale_(spaceScale), timeScale_(timeScale) {}

  // A world without images to render: only its walk is used.
  static sim::SimulatorSettings walkOnlySettings(std::uint64_t seed) {
    sim::SimulatorSettings settings;
    settings.seed = seed;
    settings.duration = 1.0;
    settings.imageWidth = 64;
    settings.imageHeight = 48;
    return settings;
  }

  State at(double t) const {
    const sim::TrajectoryState truth = simulator_.stateAt(t / timeScale_);
    const Eigen::Quaterniond worldFromImu(
        truth.orientation(0), truth.orientation(1), truth.orientation(2), truth.orientation(3));
    State state;
    state.position = spaceScale_ * truth.position;
    state.orientation = filterOrientation(worldFromImu);
    state.velocity = spaceScale_ / timeScale_ * truth.velocity;
    state.gyro = truth.angularVelocity / timeScale_;
    const Eigen::Vector3d acceleration =
        spaceScale_ / (timeScale_ * timeScale_) * truth.acceleration;
    state.acc = worldFromImu.conjugate() * (acceleration + Eigen::Vector3d(0, 0, kGravity));
    return state;
  }

  // The filter's orientation of a device whose IMU-to-world rotation is `worldFromImu`.
  static Eigen::Vector4d filterOrientation(const Eigen::Quaterniond& worldFromImu) {
    return Eigen::Vector4d(
        worldFromImu.w(), -worldFromImu.x(), -worldFromImu.y(), -worldFromImu.z());
  }

  // The filter's orientation of a level device turned by `heading` from world x towards world y.
  static Eigen::Vector4d filterOrientation(double heading) {
    return Eigen::Vector4d(std::cos(heading / 2), 0, 0, -std::sin(heading / 2));
  }

  // Puts `ekf` on the true state at `t` seconds, with the orientation uncertainty a gravity
  // initialisation gives, and starts its clock there.
  void start(odometry::EKF& ekf, double t) const {
    const State s = at(t);
    // The default noiseInitialOri, squared.
    constexpr double kOrientationVariance = 1e-3;
    ekf.initializeOrientation(s.acc, kOrientationVariance, kOrientationVariance);
    Eigen::VectorXd state = ekf.state();
    const odometry::EkfStateLayout& layout = ekf.layout();
    state.segment<3>(layout.positionIndex(-1)) = s.position;
    state.segment<3>(layout.index(odometry::EkfVariable::VEL)) = s.velocity;
    state.segment<4>(layout.orientationIndex(-1)) = s.orientation;
    ekf.setState(state);
    ekf.predict(s.gyro, s.acc, t);
  }

  // Propagates `ekf` from `from` to `to` seconds with readings every `step` seconds, the
  // accelerometer off by `accBias`.
  void propagate(odometry::EKF& ekf,
                 double from,
                 double to,
                 double step,
                 const Eigen::Vector3d& accBias = Eigen::Vector3d::Zero()) const {
    for (double t = from + step; t <= to + 1e-9; t += step) {
      const State s = at(t);
      ekf.predict(s.gyro, s.acc + accBias, t);
      ekf.normalizeQuaternions(true);
    }
  }

 private:
  static constexpr double kGravity = 9.819;  // the simulator's and the filter's default

  const sim::Simulator& simulator_;
  double spaceScale_;
  double timeScale_;
};

}  // namespace testsupport
