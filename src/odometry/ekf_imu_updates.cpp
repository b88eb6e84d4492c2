// Time handling, stationary updates and levelling of the filter; the propagation itself is the
// `EKFInertialBase` object (ekf_inertial.cpp, unscented_propagation.cpp).
//
// Stationary release update. While the IMU rests, bias-only propagation holds the mean still and
// the decaying averages ā (accelerometer) and ω̄ (gyroscope) of the period are kept. When motion
// resumes, the averaged specific force must equal the reaction to gravity seen in the IMU frame:
//   h(x) = b_a - T ⊙ ā + g R(q) e_z = 0,
//   ∂h/∂b_a = I,  ∂h/∂T = -diag(ā),  ∂h/∂q_k = g (∂R/∂q_k) e_z,
// a three-row update with measurement 0 on the leading max(BAA, BAT) + 3 state entries.
#include "odometry/ekf_imu_updates.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_kalman_update.hpp"
#include "odometry/ekf_state.hpp"
#include "odometry/rest_innovations.hpp"
#include "odometry/unscented_propagation.hpp"
#include "util/chi_square.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace odometry {

namespace {

// Below this horizontal speed (m/s) its direction, and so the pseudo-velocity Jacobian, is
// undefined.
constexpr double kMinHorizontalSpeed = 1e-7;

}  // namespace

EkfImuUpdates::EkfImuUpdates(EkfState& state, EkfKalmanUpdate& kalman)
    : EkfStateAccess(state), kalman_(kalman) {
  if (parameters_.useUkf) {
    propagation_ = buildUnscentedPropagation(state_.parameters().propagation, P_);
  } else {
    propagation_ = buildEkfInertial(state_.parameters(), P_, index(EkfVariable::CAM));
  }
}

EkfImuUpdates::~EkfImuUpdates() = default;

void EkfImuUpdates::predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t) {
  // 0 for the first sample, which only starts the clock.
  const double dt = state_.advanceClock(t);
  if (dt <= 0.0) return;

  const auto& p = parameters_;
  if (imuStationary_) {
    const bool periodBegins = !wasImuStationary_;
    if (periodBegins) {
      zeroVelocityUpdate(p.imuStationaryZuptR, 0.0);
      if (p.imuStationaryRotationZuptR > 0.0) gyroBiasUpdate(gyro, p.imuStationaryRotationZuptR);
      state_.normalizeQuaternions(false);
    }
    if (p.imuStationaryReleaseUpdate) {
      // Rejected at construction when stationarity detection is on; reaching it means the flag was
      // set without it.
      QUILLMERE_CHECK(p.imuStationaryBiasOnlyPropagation);
      if (periodBegins) {
        stationaryDuration_ = 0.0;
        stationaryAccIntegral_.setZero();
        stationaryGyroIntegral_.setZero();
      }
      stationaryDuration_ += dt;
      stationaryGyroIntegral_ += gyro * dt;
      stationaryAccIntegral_ += acc * dt;
      const double decay = std::exp(-dt * state_.parameters().propagation.noiseProcessBGARev);
      stationaryDuration_ *= decay;
      stationaryGyroIntegral_ *= decay;
      stationaryAccIntegral_ *= decay;
    }
  } else if (wasImuStationary_ && stationaryDuration_ > 0.0 && p.imuStationaryReleaseUpdate) {
    stationaryReleaseUpdate();
  }
  wasImuStationary_ = imuStationary_;
  propagation_->propagate({gyro, acc, dt, imuStationary_}, x_, P_, layout_);
  state_.covarianceChanged();
}

void EkfImuUpdates::stationaryReleaseUpdate() {
  const auto& p = parameters_;
  const double gravity = state_.parameters().propagation.gravity;
  const Eigen::Vector3d meanAcc = stationaryAccIntegral_ / stationaryDuration_;
  const Eigen::Vector3d meanGyro = stationaryGyroIntegral_ / stationaryDuration_;
  const int ori = index(EkfVariable::ORI);
  const int baa = index(EkfVariable::BAA);
  const int bat = index(EkfVariable::BAT);
  const int n = std::max(baa, bat) + 3;

  auto H = H_.topLeftCorner(3, n);
  H.setZero();
  auto R = R_.topLeftCorner(3, 3);
  R = p.imuStationaryZuptR * noiseScaleSquared_ * Eigen::Matrix3d::Identity();

  Eigen::Matrix3d rotation;
  std::array<Eigen::Matrix3d, 4> derivatives;
  util::quaternionToRotationMatrixDerivative(x_.segment<4>(ori), rotation, derivatives);
  const Eigen::Vector3d scaledAcc =
      bat >= 0 ? Eigen::Vector3d(x_.segment<3>(bat).cwiseProduct(meanAcc)) : meanAcc;
  const Eigen::Vector3d predicted = x_.segment<3>(baa) - scaledAcc + gravity * rotation.col(2);

  H.block<3, 3>(0, baa).setIdentity();
  if (bat >= 0) H.block<3, 3>(0, bat) = -meanAcc.asDiagonal().toDenseMatrix();
  for (int k = 0; k < 4; ++k) H.col(ori + k) = gravity * derivatives[k].col(2);

  reserveWork(residual_, 3);
  auto residual = residual_.head(3);
  residual = -predicted;
  kalman_.applyResidual(H, residual, R, false);

  if (p.imuStationaryRotationZuptR > 0.0) gyroBiasUpdate(meanGyro, p.imuStationaryRotationZuptR);
  zeroVelocityUpdate(p.imuStationaryZuptR, 0.0);
  state_.normalizeQuaternions(false);
}

void EkfImuUpdates::initializeOrientation(const Eigen::Vector3d& acc,
                                          double variance,
                                          double headingVariance) {
  const double gravity = state_.parameters().propagation.gravity;
  const Eigen::Vector3d up = Eigen::Vector3d(0.0, 0.0, gravity) / std::abs(gravity);
  // A zero reading stays unnormalised (Eigen leaves a zero vector as it is).
  const Eigen::Vector3d measured = acc.normalized();
  const int ori = index(EkfVariable::ORI);
  const Eigen::Vector4d current = x_.segment<4>(ori);
  const Eigen::Quaterniond q0(current(0), current(1), current(2), current(3));
  // The smallest turn that makes R(q) map the world's up direction onto the measured specific
  // force: about a horizontal axis, so the heading stays (none from the unturned start).
  Eigen::Quaterniond turn;
  turn.setFromTwoVectors(q0.toRotationMatrix() * up, measured);
  const Eigen::Quaterniond q = (turn * q0).normalized();
  const Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
  x_.segment<4>(ori) = wxyz;
  for (int i = 0; i < camPoseCount_; ++i) x_.segment<4>(layout_.orientationIndex(i)) = wxyz;
  // The attitude now comes from `acc` alone, so nothing the filter learnt is correlated with it;
  // the trail poses that hold frames were taken at the same rest and share it. R(q ⊗ e) with e a
  // small turn about z turns the world about the vertical; q ⊗ (0, 0, 0, 1) is that direction.
  const Eigen::Quaterniond headingTurn = q * Eigen::Quaterniond(0.0, 0.0, 0.0, 1.0);
  const Eigen::Vector4d heading(headingTurn.w(), headingTurn.x(), headingTurn.y(), headingTurn.z());
  const Eigen::Matrix4d block =
      noiseScaleSquared_ * (variance * Eigen::Matrix4d::Identity() +
                            (headingVariance - variance) * heading * heading.transpose());
  std::vector<int> shared = {ori};
  for (std::size_t i = 0; i < state_.trailTimeStamps().size(); ++i) {
    shared.push_back(layout_.orientationIndex(static_cast<int>(i)));
  }
  for (int row : shared) {
    P_.middleRows<4>(row).setZero();
    P_.middleCols<4>(row).setZero();
  }
  for (int row : shared) {
    for (int column : shared) P_.block<4, 4>(row, column) = block;
  }
  state_.covarianceChanged();
}

Eigen::MatrixXd EkfImuUpdates::getTransitionMatrix() const {
  return propagation_->transitionMatrix();
}

void EkfImuUpdates::velocityUpdate(const Eigen::Vector3d& velocity, double variance) {
  kalman_.directUpdate(index(EkfVariable::VEL), velocity, variance);
}

void EkfImuUpdates::zeroVelocityUpdate(double variance, double vibrationVariance) {
  zeroVelocityUpdateApplied_ = true;
  addVibrationVariance(vibrationVariance);
  velocityUpdate(Eigen::Vector3d::Zero(), variance);
}

bool EkfImuUpdates::consistentZeroVelocityUpdate(double variance,
                                                 double vibrationVariance,
                                                 RestInnovations& rest) {
  // The vibration moved the integrated velocity whether or not the device rests, so it joins the
  // covariance either way; else after a refused update the next would be judged against one frame
  // interval's vibration while the velocity took up several.
  addVibrationVariance(vibrationVariance);
  const int vel = index(EkfVariable::VEL);
  const Eigen::Vector3d velocity = x_.segment<3>(vel);
  const double noise = variance * noiseScaleSquared_;
  const Eigen::Matrix3d S = P_.block<3, 3>(vel, vel) + noise * Eigen::Matrix3d::Identity();
  const double limit = util::chiSquare95Quantile(3);
  auto consistent = [&](const Eigen::Vector3d& v, Eigen::Matrix3d covariance, double seconds) {
    const double drift = rest.driftRate * seconds;
    covariance.diagonal().array() += drift * drift * noiseScaleSquared_;
    return noiseScaleSquared_ * v.dot(covariance.ldlt().solve(v)) <= limit;
  };
  if (!consistent(velocity, S, rest.sinceApplied)) return false;
  if (rest.count > 0) {
    Eigen::Vector3d sum = velocity + rest.velocities.leftCols(rest.count).rowwise().sum();
    Eigen::Matrix3d covariance = S;
    double seconds = rest.sinceApplied;
    for (int i = 0; i < rest.count; ++i) {
      covariance += rest.covariances[i];
      seconds += rest.intervals[i];
    }
    if (!consistent(sum, covariance, seconds)) return false;
  }
  zeroVelocityUpdate(variance, 0.0);  // its vibration is in the covariance already
  rest.velocities.col(rest.next) = velocity;
  rest.covariances[rest.next] = S;
  rest.intervals[rest.next] = rest.sinceApplied;
  rest.sinceApplied = 0.0;
  rest.next = (rest.next + 1) % RestInnovations::kCapacity;
  rest.count = std::min(rest.count + 1, RestInnovations::kCapacity);
  return true;
}

void EkfImuUpdates::endSuspectedRest(RestInnovations& rest) {
  if (rest.count > 0) {
    const int vel = index(EkfVariable::VEL);
    for (int i = 0; i < rest.count; ++i) P_.block<3, 3>(vel, vel) += rest.covariances[i];
    state_.covarianceChanged();
  }
  rest.clear();
}

void EkfImuUpdates::addVibrationVariance(double variance) {
  if (variance <= 0.0) return;
  const int vel = index(EkfVariable::VEL);
  P_.diagonal().segment<3>(vel).array() += variance * noiseScaleSquared_;
  state_.covarianceChanged();
}

void EkfImuUpdates::decayingZeroVelocityUpdate(double vibrationVariance) {
  const auto& p = parameters_;
  if (zeroVelocityUpdateApplied_) return;
  const double t = state_.elapsedTime();
  if (t > p.initZuptMaxTimeSeconds) return;
  if (p.initZuptIntervalSeconds > t - lastDecayingZeroVelocityTime_) return;
  lastDecayingZeroVelocityTime_ = t;
  addVibrationVariance(vibrationVariance);
  // The standard deviation grows as exp(t / time constant), so the constraint fades out.
  velocityUpdate(Eigen::Vector3d::Zero(),
                 p.initZuptR * std::exp(2.0 * t / p.initZuptTimeConstantSeconds));
}

void EkfImuUpdates::gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) {
  kalman_.directUpdate(index(EkfVariable::BGA), bias, variance);
}

void EkfImuUpdates::pseudoVelocityUpdate(double targetSpeed, double variance) {
  const int vel = index(EkfVariable::VEL);
  const double vx = x_(vel);
  const double vy = x_(vel + 1);
  const double speed = std::sqrt(vx * vx + vy * vy);
  if (speed <= kMinHorizontalSpeed) return;
  const int n = vel + 2;
  auto h = H_.row(0).head(n);
  h.setZero();
  h(vel) = vx / speed;
  h(vel + 1) = vy / speed;
  reserveWork(scratch_, 1, stateDimension_);
  auto hp = scratch_.row(0);
  hp.noalias() = h * P_.topRows(n);
  const double innovationVariance = hp.head(n).dot(h) + variance * noiseScaleSquared_;
  auto k = gain_.col(0);
  k = hp.transpose() / innovationVariance;
  const EkfState::TimeShiftGuard timeShift = state_.guardTimeShift();
  x_ += k * (targetSpeed - speed);
  // Always the standard form: a scalar update needs no Joseph stabilisation here.
  P_.noalias() -= k * hp;
  state_.restoreTimeShift(timeShift);
  state_.covarianceChanged();
  state_.normalizeQuaternions(true);
}

}  // namespace odometry
