// Unscented inertial propagation.
//
// The augmented state χ = (x, n_a, n_g) has L = D + 6 entries, the noise entries with mean 0 and
// covariance s diag(σ_a² I3, σ_g² I3). With P_aug = S Sᵀ (Cholesky, S lower triangular) the 2L
// points are χ_i = mean ± √L S_j, each weighted 1 / (2L). Each point follows the inertial model
// with its own noise: ω = ω_m - b_g + n_g, a_c = T ⊙ a_m - b_a + n_a, E = exp(-(dt/2) Ω(ω)),
// q⁺ = E q, p += dt v, v += dt (R(q⁺)ᵀ a_c + g_w). The result is the sample mean and the sample
// covariance of the propagated state parts. Entries the model leaves alone are reproduced exactly
// by every point pair, so the trail and map blocks of P come out as they went in.
#include "odometry/unscented_propagation.hpp"

#include "codegen/odometry_propagation_parameters.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Cholesky>

#include <cmath>

namespace odometry {

namespace {

constexpr int kNoiseEntries = 6;

class UKFInertial final : public EKFInertialBase {
 public:
  UKFInertial(const OdometryPropagationParameters& parameters, const Eigen::MatrixXd& covariance)
      : stateDimension_(covariance.rows()),
        augmentedDimension_(stateDimension_ + kNoiseEntries),
        augmentedMean_(Eigen::VectorXd::Zero(augmentedDimension_)),
        augmentedCovariance_(Eigen::MatrixXd::Zero(augmentedDimension_, augmentedDimension_)),
        sigmaPoint_(Eigen::VectorXd::Zero(augmentedDimension_)),
        propagatedSigmaPoints_(Eigen::MatrixXd::Zero(stateDimension_, 2 * augmentedDimension_)),
        gravityVector_(0.0, 0.0, -parameters.gravity) {
    const auto& p = parameters;
    const double scale = p.noiseScale * p.noiseScale;
    Eigen::Matrix<double, kNoiseEntries, 1> noise;
    noise << p.noiseProcessAcc, p.noiseProcessAcc, p.noiseProcessAcc, p.noiseProcessGyro,
        p.noiseProcessGyro, p.noiseProcessGyro;
    augmentedCovariance_.bottomRightCorner<kNoiseEntries, kNoiseEntries>() =
        (scale * noise.array().square()).matrix().asDiagonal();
  }

  void propagate(const ImuStep& step,
                 Eigen::VectorXd& state,
                 Eigen::MatrixXd& covariance,
                 const EkfStateLayout& layout) override {
    const Eigen::Index D = stateDimension_;
    const Eigen::Index L = augmentedDimension_;
    augmentedMean_.head(D) = state;
    augmentedCovariance_.topLeftCorner(D, D) = covariance;
    // Not checked: a covariance that is not positive definite gives whatever factor LLT leaves.
    cholesky_.compute(augmentedCovariance_);
    sqrtFactor_ = cholesky_.matrixL();
    if (sigmaPoint_.size() != sqrtFactor_.rows()) sigmaPoint_.resize(sqrtFactor_.rows());

    const double spread = std::sqrt(static_cast<double>(L));
    state.setZero();
    for (Eigen::Index i = 0; i < 2 * L; ++i) {
      const Eigen::Index j = i < L ? i : i - L;
      const double sign = i < L ? 1.0 : -1.0;
      sigmaPoint_ = augmentedMean_ + sign * spread * sqrtFactor_.col(j);
      propagatePoint(step, layout);
      state += sigmaPoint_.head(D);
      propagatedSigmaPoints_.col(i) = sigmaPoint_.head(D);
    }
    const double weight = 1.0 / static_cast<double>(2 * L);
    state *= weight;
    propagatedSigmaPoints_.colwise() -= state;
    covariance.noalias() = weight * propagatedSigmaPoints_ * propagatedSigmaPoints_.transpose();
  }

  Eigen::MatrixXd transitionMatrix() const override { return Eigen::MatrixXd(); }

 private:
  void propagatePoint(const ImuStep& step, const EkfStateLayout& layout) {
    const Eigen::Index D = stateDimension_;
    const double dt = step.dt;
    auto& chi = sigmaPoint_;
    const int pos = layout.index(EkfVariable::POS);
    const int vel = layout.index(EkfVariable::VEL);
    const int ori = layout.index(EkfVariable::ORI);
    const int bga = layout.index(EkfVariable::BGA);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);

    const Eigen::Vector3d omega = step.gyro - chi.segment<3>(bga) + chi.segment<3>(D + 3);
    const Eigen::Vector4d q = orientationStep(omega, dt) * chi.segment<4>(ori);
    const Eigen::Matrix3d R = util::quaternionToRotationMatrix(q);
    chi.segment<3>(pos) += dt * chi.segment<3>(vel);
    const Eigen::Vector3d transform =
        bat >= 0 ? Eigen::Vector3d(chi.segment<3>(bat)) : Eigen::Vector3d::Ones();
    const Eigen::Vector3d accCorrected =
        transform.cwiseProduct(step.acc) - chi.segment<3>(baa) + chi.segment<3>(D);
    chi.segment<3>(vel) += dt * (R.transpose() * accCorrected + gravityVector_);
    chi.segment<4>(ori) = q;
  }

  Eigen::Index stateDimension_;
  Eigen::Index augmentedDimension_;
  Eigen::VectorXd augmentedMean_;
  Eigen::MatrixXd augmentedCovariance_;
  Eigen::LLT<Eigen::MatrixXd> cholesky_;
  Eigen::MatrixXd sqrtFactor_;
  Eigen::VectorXd sigmaPoint_;
  Eigen::MatrixXd propagatedSigmaPoints_;
  Eigen::Vector3d gravityVector_;
};

}  // namespace

std::unique_ptr<EKFInertialBase> buildUnscentedPropagation(
    const OdometryPropagationParameters& parameters, const Eigen::MatrixXd& covariance) {
  return std::make_unique<UKFInertial>(parameters, covariance);
}

}  // namespace odometry
