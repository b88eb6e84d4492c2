// Linearised inertial propagation.
//
// Mean model over one step dt, with ω = ω_m - b_g, a_c = T ⊙ a_m - b_a and g_w = (0, 0, -g):
//   E  = exp(A), A = -(dt/2) Ω(ω)            q⁺ = E q₀
//   p⁺ = p + dt v                             v⁺ = v + dt (R(q⁺)ᵀ a_c + g_w)
//   b⁺ = b exp(-r dt) (mean only: F keeps 1 on the bias diagonals)
// Jacobians (N inertial entries; G has 12 noise columns: accelerometer, gyroscope, gyroscope-bias
// walk, accelerometer-bias walk):
//   ∂v⁺/∂q₀ = [dt (∂R/∂q_k)ᵀ a_c]_k · E       ∂q⁺/∂q₀ = E
//   ∂q⁺/∂ω_k ≈ E D_k q₀ with D_k = ∂A/∂ω_k = -(dt/2) Ω(e_k) (first order in dt)
//   ∂v⁺/∂ω = ∂v⁺/∂q₀ · ∂q⁺/∂ω                 and ∂/∂b_g = -∂/∂ω
//   ∂v⁺/∂a_c = dt R(q⁺)ᵀ,  ∂v⁺/∂b_a = -dt R(q⁺)ᵀ,  ∂v⁺/∂T = dt R(q⁺)ᵀ diag(a_m)
// Covariance: P_II = F P_II Fᵀ + G Q Gᵀ on the inertial block I; the cross blocks with the trail
// and map O become F P_IO and P_OI Fᵀ; P_OO does not change, so the cost is linear in the trail.
//
// exp(A) in closed form: Ω(ω)² = -|ω|² I, so exp(-(dt/2) Ω(ω)) = cos θ I - (sin θ / |ω|) Ω(ω) with
// θ = |ω| dt / 2.
#include "odometry/ekf_inertial.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "codegen/odometry_propagation_parameters.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Dense>

#include <array>
#include <cmath>

namespace odometry {

namespace {

constexpr int kNoiseInputs = 12;
// F differs from the identity only in rows 0..9 (position, velocity, orientation), and not in the
// position columns 0..2.
constexpr int kMovingRows = 10;
constexpr int kFirstMovingColumn = 3;
// Below this angle the sine ratio uses its series: the next omitted term is θ⁴/120 relative.
constexpr double kSmallAngle = 1e-4;

template <int N>
class EKFInertial final : public EKFInertialBase {
 public:
  EKFInertial(const EkfParameters& parameters, const Eigen::MatrixXd& covariance)
      : parameters_(parameters.propagation),
        filter_(parameters.filter),
        stateDimension_(static_cast<int>(covariance.rows())),
        noiseScaleSquared_(parameters_.noiseScale * parameters_.noiseScale),
        crossScratch_(covariance) {
    const double acc = parameters_.noiseProcessAcc;
    const double gyro = parameters_.noiseProcessGyro;
    processNoise_.setZero();
    processNoise_.template block<3, 3>(0, 0) = acc * acc * Eigen::Matrix3d::Identity();
    processNoise_.template block<3, 3>(3, 3) = gyro * gyro * Eigen::Matrix3d::Identity();
    processNoise_ *= noiseScaleSquared_;
    transition_.setZero();
    noiseJacobian_.setZero();
  }

  void propagate(const ImuStep& step,
                 Eigen::VectorXd& state,
                 Eigen::MatrixXd& covariance,
                 const EkfStateLayout& layout) override {
    const auto& p = parameters_;
    transition_.setIdentity();
    noiseJacobian_.setZero();
    setBiasWalk(p.noiseProcessBGA, p.noiseProcessBGARev, step.dt, 6);
    setBiasWalk(p.noiseProcessBAA, p.noiseProcessBAARev, step.dt, 9);

    const int bga = layout.index(EkfVariable::BGA);
    const int baa = layout.index(EkfVariable::BAA);
    if (step.stationary && filter_.imuStationaryBiasOnlyPropagation) {
      // At rest only the bias uncertainty grows; the mean and F stay put.
      noiseJacobian_.template block<3, 3>(bga, 6).setIdentity();
      noiseJacobian_.template block<3, 3>(baa, 9).setIdentity();
    } else {
      propagateMean(step, state, layout);
    }
    propagateCovariance(covariance);
  }

  Eigen::MatrixXd transitionMatrix() const override {
    Eigen::MatrixXd result = Eigen::MatrixXd::Identity(stateDimension_, stateDimension_);
    result.topLeftCorner<N, N>() = transition_;
    return result;
  }

 private:
  void setBiasWalk(double sigma, double reversion, double dt, int block) {
    if (sigma <= 0.0) return;
    double variance = sigma * sigma * noiseScaleSquared_;
    if (reversion > 0.0) variance *= (1.0 - std::exp(-2.0 * reversion * dt)) / (2.0 * reversion);
    processNoise_.template block<3, 3>(block, block) = variance * Eigen::Matrix3d::Identity();
  }

  void propagateMean(const ImuStep& step, Eigen::VectorXd& state, const EkfStateLayout& layout) {
    const auto& p = parameters_;
    const Eigen::Vector3d& gyro = step.gyro;
    const Eigen::Vector3d& acc = step.acc;
    const double dt = step.dt;
    const int pos = layout.index(EkfVariable::POS);
    const int vel = layout.index(EkfVariable::VEL);
    const int ori = layout.index(EkfVariable::ORI);
    const int bga = layout.index(EkfVariable::BGA);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);

    const Eigen::Vector3d omega = gyro - state.segment<3>(bga);
    const Eigen::Matrix4d E = orientationStep(omega, dt);
    const Eigen::Vector4d q0 = state.segment<4>(ori);
    const Eigen::Vector4d q1 = E * q0;
    Eigen::Matrix3d R;
    std::array<Eigen::Matrix3d, 4> dR;
    util::quaternionToRotationMatrixDerivative(q1, R, dR);

    const Eigen::Vector3d transform =
        bat >= 0 ? Eigen::Vector3d(state.segment<3>(bat)) : Eigen::Vector3d::Ones();
    const Eigen::Vector3d accCorrected = transform.cwiseProduct(acc) - state.segment<3>(baa);
    const Eigen::Vector3d gravity(0.0, 0.0, -p.gravity);

    state.segment<3>(pos) += dt * state.segment<3>(vel);
    state.segment<3>(vel) += dt * (R.transpose() * accCorrected + gravity);
    state.segment<4>(ori) = q1;
    if (p.noiseProcessBAA > 0.0) state.segment<3>(baa) *= std::exp(-dt * p.noiseProcessBAARev);
    if (p.noiseProcessBGA > 0.0) state.segment<3>(bga) *= std::exp(-dt * p.noiseProcessBGARev);

    auto& F = transition_;
    auto& G = noiseJacobian_;
    F.template block<3, 3>(pos, vel) = dt * Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 3, 4> velOri;
    for (int k = 0; k < 4; ++k) velOri.col(k) = dt * dR[k].transpose() * accCorrected;
    F.template block<3, 4>(vel, ori) = velOri * E;
    F.template block<4, 4>(ori, ori) = E;
    G.template block<3, 3>(vel, 0) = dt * R.transpose();
    for (int k = 0; k < 3; ++k) {
      const Eigen::Matrix4d D = -0.5 * dt * quaternionRateMatrix(Eigen::Vector3d::Unit(k));
      G.template block<4, 1>(ori, 3 + k) = E * D * q0;
    }
    G.template block<3, 3>(vel, 3) =
        F.template block<3, 4>(vel, ori) * G.template block<4, 3>(ori, 3);
    F.template block<3, 3>(vel, bga) = -G.template block<3, 3>(vel, 3);
    F.template block<4, 3>(ori, bga) = -G.template block<4, 3>(ori, 3);
    F.template block<3, 3>(vel, baa) = -dt * R.transpose();
    if (bat >= 0) F.template block<3, 3>(vel, bat) = dt * R.transpose() * acc.asDiagonal();
    G.template block<3, 3>(bga, 6).setIdentity();
    G.template block<3, 3>(baa, 9).setIdentity();
  }

  void propagateCovariance(Eigen::MatrixXd& P) {
    const Eigen::Matrix<double, N, N> inertial = P.topLeftCorner<N, N>();
    P.topLeftCorner<N, N>().noalias() = transition_ * inertial * transition_.transpose() +
                                        noiseJacobian_ * processNoise_ * noiseJacobian_.transpose();
    const Eigen::Index others = P.cols() - N;
    if (others == 0) return;
    // F is the identity outside its position, velocity and orientation rows, and those rows have
    // no entries in the position columns: F X = X + [C X_{3:N}; 0] with C = (F - I)_{0:10, 3:N}.
    // This halves the cross-block products, the part that grows with the trail.
    Eigen::Matrix<double, kMovingRows, N - kFirstMovingColumn> change =
        transition_.template block<kMovingRows, N - kFirstMovingColumn>(0, kFirstMovingColumn);
    change
        .template block<kMovingRows - kFirstMovingColumn, kMovingRows - kFirstMovingColumn>(
            kFirstMovingColumn, 0)
        .diagonal()
        .array() -= 1.0;
    // Both products have kMovingRows × others entries, so the scratch keeps its storage.
    crossScratch_.resize(kMovingRows, others);
    crossScratch_.noalias() =
        change * P.block(kFirstMovingColumn, N, N - kFirstMovingColumn, others);
    P.block(0, N, kMovingRows, others) += crossScratch_;
    crossScratch_.resize(others, kMovingRows);
    crossScratch_.noalias() =
        P.block(N, kFirstMovingColumn, others, N - kFirstMovingColumn) * change.transpose();
    P.block(N, 0, others, kMovingRows) += crossScratch_;
  }

  const OdometryPropagationParameters& parameters_;
  const OdometryFilterParameters& filter_;
  int stateDimension_;
  double noiseScaleSquared_;
  Eigen::MatrixXd crossScratch_;
  Eigen::Matrix<double, kNoiseInputs, kNoiseInputs> processNoise_;
  Eigen::Matrix<double, N, N> transition_;
  Eigen::Matrix<double, N, kNoiseInputs> noiseJacobian_;
};

}  // namespace

Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d& omega) {
  const double x = omega.x();
  const double y = omega.y();
  const double z = omega.z();
  Eigen::Matrix4d result;
  result << 0.0, -x, -y, -z,  //
      x, 0.0, -z, y,          //
      y, z, 0.0, -x,          //
      z, -y, x, 0.0;
  return result;
}

Eigen::Matrix4d orientationStep(const Eigen::Vector3d& omega, double dt) {
  const double rate = omega.norm();
  const double theta = 0.5 * rate * dt;
  // sin θ / |ω| = (dt/2) sin θ / θ.
  const double sineRatio =
      theta < kSmallAngle ? 0.5 * dt * (1.0 - theta * theta / 6.0) : std::sin(theta) / rate;
  return std::cos(theta) * Eigen::Matrix4d::Identity() - sineRatio * quaternionRateMatrix(omega);
}

std::unique_ptr<EKFInertialBase> buildEkfInertial(const EkfParameters& parameters,
                                                  const Eigen::MatrixXd& covariance,
                                                  int inertialSize) {
  switch (inertialSize) {
    case 16:
      return std::make_unique<EKFInertial<16>>(parameters, covariance);
    case 17:
      return std::make_unique<EKFInertial<17>>(parameters, covariance);
    case 19:
      return std::make_unique<EKFInertial<19>>(parameters, covariance);
    case 20:
      return std::make_unique<EKFInertial<20>>(parameters, covariance);
    default:
      util::fatal("EKFInertial support not compiled for size %d.", inertialSize);
  }
}

}  // namespace odometry
