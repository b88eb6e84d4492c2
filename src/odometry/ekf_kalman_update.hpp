#pragma once

#include "odometry/ekf_state.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cstdint>

namespace odometry {

struct FactoredJacobian;

// The Kalman step on the filter's state: the innovation covariance and its factorisation, the
// update in standard or Joseph form, the step of the state alone, and the chi-square gate, with
// the time shift held while it is only considered. Every measurement works on the leading n state
// entries it touches: H is m x n and stands for [H 0]. Variances and R are in the filter's units
// (scaled by `noiseScale`²).
//
// Threads: the thread that processes samples only; nothing locks.
class EkfKalmanUpdate : private EkfStateAccess {
 public:
  // `state` must outlive the update.
  explicit EkfKalmanUpdate(EkfState& state);

  // Linear update z = H x with noise R, renormalising the current orientation.
  void update(const Eigen::Ref<const Eigen::VectorXd>& z,
              const Eigen::Ref<const Eigen::MatrixXd>& H,
              const Eigen::Ref<const Eigen::MatrixXd>& R);
  // The update that measures the state entries [first, first + m) directly as `value` (m
  // entries), each with the plain variance `variance`.
  void directUpdate(int first, const Eigen::Ref<const Eigen::VectorXd>& value, double variance);
  // The same with the plain m x m covariance `covariance`.
  void directUpdate(int first,
                    const Eigen::Ref<const Eigen::VectorXd>& value,
                    const Eigen::Ref<const Eigen::MatrixXd>& covariance);
  // Kalman step from an explicit residual; the covariance in Joseph form when `joseph` is set.
  void applyResidual(const Eigen::Ref<const Eigen::MatrixXd>& H,
                     const Eigen::Ref<const Eigen::VectorXd>& residual,
                     const Eigen::Ref<const Eigen::MatrixXd>& R,
                     bool joseph);
  // x += K residual, the covariance untouched.
  void stepState(const Eigen::Ref<const Eigen::MatrixXd>& H,
                 const Eigen::Ref<const Eigen::VectorXd>& residual,
                 const Eigen::Ref<const Eigen::MatrixXd>& R);
  // P Hᵀ, the lower triangle of H (P Hᵀ)_n and the factorisation of S = H P Hᵀ + R, left in the
  // work members. With `remember` the products stay marked as those of H and the current
  // covariance, so a following call with the same H before the covariance changes takes them from
  // there instead of multiplying again.
  void computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                   const Eigen::Ref<const Eigen::MatrixXd>& R,
                                   bool remember = false);
  // The chi-square gate from the factors of H with R = `variance` I: builds P Hᵀ, the lower
  // triangle of H P Hᵀ and the Cholesky factor of S one row at a time, with v = L⁻¹ y alongside,
  // and stops as soon as noiseScale² |v|² passes `limit` (true: rejected). A measurement that
  // reaches the last row leaves the products remembered as those of H.
  bool factoredGateRejects(const Eigen::Ref<const Eigen::MatrixXd>& H,
                           const FactoredJacobian& factors,
                           const Eigen::Ref<const Eigen::VectorXd>& y,
                           double variance,
                           double limit);
  // yᵀ S⁻¹ y with the last factorisation.
  double innovationDistance(const Eigen::Ref<const Eigen::VectorXd>& y);
  // w = S⁻¹ y with the factors of the last computeInnovationCovariance.
  void solveInnovation(const Eigen::Ref<const Eigen::VectorXd>& y,
                       Eigen::Ref<Eigen::VectorXd> w) const;
  // The lower triangle of H P Hᵀ (m x m, without the noise) of the last
  // computeInnovationCovariance.
  Eigen::Block<const Eigen::MatrixXd> innovationWithoutNoise(Eigen::Index m) const {
    return S_.topLeftCorner(m, m);
  }

 private:
  void applyGain(const Eigen::Ref<const Eigen::MatrixXd>& H,
                 const Eigen::Ref<const Eigen::VectorXd>& residual,
                 const Eigen::Ref<const Eigen::MatrixXd>& R,
                 bool joseph);
  // Factors S = S_ + R (`addNoise` adds R to the lower triangle of its argument): the Cholesky
  // factor L in the lower triangle of `factor_`, or, when S is not numerically positive definite,
  // the pivoting LDLᵀ factorisation.
  template <typename AddNoise>
  void factorInnovation(Eigen::Index m, const AddNoise& addNoise);
  // P := (I - K [H 0]) P (I - K [H 0])ᵀ + K R Kᵀ, with K in `gain_` and P Hᵀ in `PHt_`.
  void josephCovarianceUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                              const Eigen::Ref<const Eigen::MatrixXd>& R);

  Eigen::MatrixXd PHt_;     // P Hᵀ, d x m
  Eigen::MatrixXd S_;       // lower triangle of H P Hᵀ, without the noise
  Eigen::MatrixXd factor_;  // lower triangle: L of S = L Lᵀ
  bool choleskyFactored_ = false;
  Eigen::LDLT<Eigen::MatrixXd> innovationFactorisation_;  // when S is not positive definite
  // The H and covariance revision of the products in `PHt_` and `S_`, when remembered (a gated
  // measurement is usually applied right after its test, with the same H and covariance).
  bool productRemembered_ = false;
  std::uint64_t rememberedRevision_ = 0;
  Eigen::MatrixXd rememberedH_;
  Eigen::Matrix<double, Eigen::Dynamic, 3> pointCovariance_;  // P Ξᵀ
  Eigen::Matrix3d pointVariance_;                             // Ξ P Ξᵀ
  Eigen::Matrix<double, 3, Eigen::Dynamic> pointProjection_;  // Ξ P Hᵀ
  Eigen::MatrixXd gateFactor_;    // the factored gate's Lᵀ, upper triangle
  Eigen::VectorXd gateSolution_;  // the factored gate's L⁻¹ y
};

}  // namespace odometry
