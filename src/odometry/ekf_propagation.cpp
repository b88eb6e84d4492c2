// Time handling, stationary updates and levelling of the filter; the propagation itself is the
// `EKFInertialBase` object (ekf_inertial.cpp, unscented_propagation.cpp).
//
// Stationary release update. While the IMU rests, bias-only propagation holds the mean still and
// the decaying averages ā (accelerometer) and ω̄ (gyroscope) of the period are kept. When motion
// resumes, the averaged specific force must equal the reaction to gravity seen in the IMU frame:
//   h(x) = b_a - T ⊙ ā + g R(q) e_z = 0,
//   ∂h/∂b_a = I,  ∂h/∂T = -diag(ā),  ∂h/∂q_k = g (∂R/∂q_k) e_z,
// a three-row update with measurement 0 on the leading max(BAA, BAT) + 3 state entries.
#include "codegen/odometry_parameters.hpp"
#include "odometry/ekf_impl.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace odometry {

void EkfImpl::predict(const Eigen::Vector3d& gyro, const Eigen::Vector3d& acc, double t) {
  if (notStarted_) {
    // The first sample only starts the clock.
    notStarted_ = false;
    elapsedTime_ = 0.0;
    lastSampleTime_ = t;
    timeOrigin_ = t;
    return;
  }
  const double dt = t - lastSampleTime_;
  lastSampleTime_ = t;
  elapsedTime_ = t - timeOrigin_;
  if (dt <= 0.0) return;

  const auto& p = parameters_;
  if (imuStationary_) {
    const bool periodBegins = !wasImuStationary_;
    if (periodBegins) {
      zeroVelocityUpdate(p.imuStationaryZuptR, 0.0);
      if (p.imuStationaryRotationZuptR > 0.0) gyroBiasUpdate(gyro, p.imuStationaryRotationZuptR);
      normalizeQuaternions(false);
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
      const double decay = std::exp(-dt * p.noiseProcessBGARev);
      stationaryDuration_ *= decay;
      stationaryGyroIntegral_ *= decay;
      stationaryAccIntegral_ *= decay;
    }
  } else if (wasImuStationary_ && stationaryDuration_ > 0.0 && p.imuStationaryReleaseUpdate) {
    stationaryReleaseUpdate();
  }
  wasImuStationary_ = imuStationary_;
  propagation_->propagate(gyro, acc, imuStationary_, x_, P_, dt, layout_);
  covarianceChanged();
}

void EkfImpl::stationaryReleaseUpdate() {
  const auto& p = parameters_;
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
  const Eigen::Vector3d predicted = x_.segment<3>(baa) - scaledAcc + p.gravity * rotation.col(2);

  H.block<3, 3>(0, baa).setIdentity();
  if (bat >= 0) H.block<3, 3>(0, bat) = -meanAcc.asDiagonal().toDenseMatrix();
  for (int k = 0; k < 4; ++k) H.col(ori + k) = p.gravity * derivatives[k].col(2);

  reserveWork(residual_, 3);
  auto residual = residual_.head(3);
  residual = -predicted;
  applyResidual(H, residual, R, false);

  if (p.imuStationaryRotationZuptR > 0.0) gyroBiasUpdate(meanGyro, p.imuStationaryRotationZuptR);
  zeroVelocityUpdate(p.imuStationaryZuptR, 0.0);
  normalizeQuaternions(false);
}

void EkfImpl::initializeOrientation(const Eigen::Vector3d& acc, double variance) {
  const double gravity = parameters_.gravity;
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
  // the trail poses that hold frames were taken at the same rest and share it.
  const Eigen::Matrix4d block = variance * noiseScaleSquared_ * Eigen::Matrix4d::Identity();
  std::vector<int> shared = {ori};
  for (std::size_t i = 0; i < trailTimeStamps_.size(); ++i) {
    shared.push_back(layout_.orientationIndex(static_cast<int>(i)));
  }
  for (int row : shared) {
    P_.middleRows<4>(row).setZero();
    P_.middleCols<4>(row).setZero();
  }
  for (int row : shared) {
    for (int column : shared) P_.block<4, 4>(row, column) = block;
  }
  covarianceChanged();
}

}  // namespace odometry
