// Jacobians, with Δq = q_i* ⊗ q_j = R̃(q_j)·C·q_i = L(q_i*)·q_j and D = ∂Log/∂q at Δq:
//   rotation rows:  ∂/∂q_i = (w_g/dt)·D·R̃(q_j)·C,  ∂/∂q_j = (w_g/dt)·D·L(q_i*),
//                   ∂/∂b_g,i = +w_g·I (through θ = (ω − b_g,i)·dt);
//   velocity rows:  ∂/∂q_j,k = −w_a·(∂R/∂q_j,k)·f′,  ∂/∂b_a,i = +w_a·R(q_j),  ∂/∂v = ∓(w_a/dt)·I;
//   position rows:  ∂/∂p = ∓(w_p/dt)·I,  ∂/∂v_i = −w_p·I;
//   bias rows:      ∓I/σ on their own bias.
#include "slam/optimizer/imu_factor.hpp"

#include "slam/optimizer/quaternion_algebra.hpp"
#include "slam/optimizer/residual_output.hpp"

#include <ceres/sized_cost_function.h>

namespace slam::optimization {

namespace {

// Rows of the residual and columns of a speed-and-biases block.
constexpr int kPositionRows = 0;
// Each row constant is the first of three consecutive rows, so the five groups fill rows 0 to 14
// without gaps or overlap.
constexpr int kVelocityRows = 3;
constexpr int kRotationRows = 6;
constexpr int kAccBiasRows = 9;
constexpr int kGyroBiasRows = 12;
// The columns put the gyroscope bias before the accelerometer bias, the opposite of the residual
// rows, so row and column offsets are not interchangeable.
constexpr int kVelocityColumns = 0;
constexpr int kGyroBiasColumns = 3;
constexpr int kAccBiasColumns = 6;

class ImuFactorTerm final : public ceres::SizedCostFunction<15, 3, 4, 9, 3, 4, 9> {
 public:
  // The measurement is copied, but only the address of the noise is kept, so later changes to the
  // noise values show up in the next evaluation.
  ImuFactorTerm(const ProblemAdapter::ResidualBlock::ImuFactor::Measurement& measurement,
                const NoiseParameters::Imu& noise)
      : measurement_(measurement), noise_(&noise) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector3d> positionI(parameters[0]);
    const Eigen::Vector4d qI = Eigen::Map<const Eigen::Vector4d>(parameters[1]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> stateI(parameters[2]);
    const Eigen::Map<const Eigen::Vector3d> positionJ(parameters[3]);
    const Eigen::Vector4d qJ = Eigen::Map<const Eigen::Vector4d>(parameters[4]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> stateJ(parameters[5]);
    const auto velocityI = stateI.segment<3>(kVelocityColumns);
    const auto velocityJ = stateJ.segment<3>(kVelocityColumns);

    const double dt = measurement_.dt;
    const double wp = noise_->positionWeight;
    const double wa = noise_->inverseAccSigma;
    const double wg = noise_->inverseGyroSigma;
    const double inverseAccWalk = 1.0 / static_cast<double>(noise_->accBiasWalkSigma);
    const double inverseGyroWalk = 1.0 / static_cast<double>(noise_->gyroBiasWalkSigma);

    // The increment uses the gyroscope bias of state i only. With 0.5 rad/s left after the bias
    // and dt = 0.01 s, it is 0.005 rad.
    const Eigen::Vector3d rotationIncrement =
        (measurement_.angularVelocity.cast<double>() - stateI.segment<3>(kGyroBiasColumns)) * dt;
    const Eigen::Vector3d force =
        measurement_.acceleration.cast<double>() - stateI.segment<3>(kAccBiasColumns);
    const Eigen::Vector4d delta = multiply(conjugate(qI), qJ);
    // The derivative is left uninitialised unless an orientation block is requested; the two
    // places that read it test the same pointers.
    const bool wantLogDerivative = jacobians && (jacobians[1] || jacobians[4]);
    Eigen::Matrix<double, 3, 4> logDerivative;
    const Eigen::Vector3d log = quaternionLog(delta, wantLogDerivative ? &logDerivative : nullptr);

    Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
    // Dividing by dt turns the position error into a velocity error. With dt = 0.1, a displacement
    // of 0.12 and a velocity of 1, the residual is 0.02·w_p/0.1 = 0.2·w_p.
    r.segment<3>(kPositionRows) = (positionJ - positionI - dt * velocityI) * (wp / dt);
    // Gravity is added because the accelerometer measures specific force: at rest R(q_j)·f is (0,
    // 0, g), which cancels the added term and leaves zero.
    r.segment<3>(kVelocityRows) =
        ((velocityJ - velocityI) / dt - rotate(qJ, force) +
         Eigen::Vector3d(0.0, 0.0, static_cast<double>(noise_->gravity))) *
        wa;
    r.segment<3>(kRotationRows) = (log - rotationIncrement) * (wg / dt);
    r.segment<3>(kAccBiasRows) =
        (stateJ.segment<3>(kAccBiasColumns) - stateI.segment<3>(kAccBiasColumns)) * inverseAccWalk;
    r.segment<3>(kGyroBiasRows) =
        (stateJ.segment<3>(kGyroBiasColumns) - stateI.segment<3>(kGyroBiasColumns)) *
        inverseGyroWalk;
    // Ceres passes null here when it wants the cost alone, so the rotation derivatives below are
    // skipped.
    if (!jacobians) return true;

    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    // R(q_j) for the accelerometer-bias columns, its derivatives for the orientation-j columns.
    const RotationDerivatives<double> rotationJ(qJ);

    // A null entry means that block is not wanted. A requested block is cleared first, since only
    // its non-zero rows are written afterwards.
    if (jacobians[0]) {
      JacobianMap<15, 3> j(jacobians[0]);
      j.setZero();
      j.middleRows<3>(kPositionRows) = -(wp / dt) * identity;
    }
    if (jacobians[1]) {
      JacobianMap<15, 4> j(jacobians[1]);
      j.setZero();
      j.middleRows<3>(kRotationRows) = (wg / dt) * logDerivative * conjugateRightMultiplication(qJ);
    }
    if (jacobians[2]) {
      JacobianMap<15, 9> j(jacobians[2]);
      j.setZero();
      // The factor dt on v_i cancels the division in the weight: −dt·w_p/dt = −w_p. The gyroscope
      // bias entry below loses its dt in the same way.
      j.block<3, 3>(kPositionRows, kVelocityColumns) = -wp * identity;
      j.block<3, 3>(kVelocityRows, kVelocityColumns) = -(wa / dt) * identity;
      // The sign is positive because the residual subtracts R(q_j)·(f − b), and the bias is itself
      // subtracted inside.
      j.block<3, 3>(kVelocityRows, kAccBiasColumns) = wa * rotationJ.rotation;
      j.block<3, 3>(kRotationRows, kGyroBiasColumns) = wg * identity;
      j.block<3, 3>(kAccBiasRows, kAccBiasColumns) = -inverseAccWalk * identity;
      j.block<3, 3>(kGyroBiasRows, kGyroBiasColumns) = -inverseGyroWalk * identity;
    }
    if (jacobians[3]) {
      JacobianMap<15, 3> j(jacobians[3]);
      j.setZero();
      j.middleRows<3>(kPositionRows) = (wp / dt) * identity;
    }
    // Orientation j enters two row groups: it rotates the force in the velocity rows and closes
    // the relative rotation in the rotation rows. The columns are the four quaternion
    // coefficients, not a three-parameter tangent.
    if (jacobians[4]) {
      JacobianMap<15, 4> j(jacobians[4]);
      j.setZero();
      j.middleRows<3>(kVelocityRows) = -wa * rotationJ.times(force);
      j.middleRows<3>(kRotationRows) =
          (wg / dt) * logDerivative * leftMultiplication(conjugate(qI));
    }
    // The biases of state j appear only in the random-walk rows, because the measurement is
    // corrected with the biases of state i.
    if (jacobians[5]) {
      JacobianMap<15, 9> j(jacobians[5]);
      j.setZero();
      j.block<3, 3>(kVelocityRows, kVelocityColumns) = (wa / dt) * identity;
      j.block<3, 3>(kAccBiasRows, kAccBiasColumns) = inverseAccWalk * identity;
      j.block<3, 3>(kGyroBiasRows, kGyroBiasColumns) = inverseGyroWalk * identity;
    }
    return true;
  }

 private:
  ProblemAdapter::ResidualBlock::ImuFactor::Measurement measurement_;
  const NoiseParameters::Imu* noise_;  // not owned; the adapter outlives its problems
};

}  // namespace

std::unique_ptr<ceres::CostFunction> createImuFactor(
    const ProblemAdapter::ResidualBlock::ImuFactor::Measurement& measurement,
    const NoiseParameters::Imu& noise) {
  return std::make_unique<ImuFactorTerm>(measurement, noise);
}

}  // namespace slam::optimization
