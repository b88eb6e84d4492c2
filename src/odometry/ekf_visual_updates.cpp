// Camera measurement updates of the filter: gating, the update, iterated, and its bounded noise.
#include "odometry/ekf_visual_updates.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "odometry/ekf_kalman_update.hpp"
#include "odometry/ekf_state.hpp"
#include "util/chi_square.hpp"

#include <cmath>
#include <cstddef>

namespace odometry {

namespace {

// Bisections of the bounded noise: a factor of four narrowed to a few parts in ten thousand.
constexpr int kNoiseBisections = 12;

}  // namespace

EkfVisualUpdates::EkfVisualUpdates(EkfState& state, EkfKalmanUpdate& kalman)
    : EkfStateAccess(state), kalman_(kalman) {}

int EkfVisualUpdates::gateMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                      const FactoredJacobian* factors,
                                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                                      const MeasurementGate& gate) {
  const Eigen::Index rows = H.rows();
  reserveWork(residual_, rows);
  auto y = residual_.head(rows);
  y = measured - predicted;
  // A non-finite residual has no finite distance; passing it on would poison the whole state.
  if (!y.allFinite()) return 3;
  if (gate.rmsThreshold >= 0.0 && rows > 0) {
    const double rms = std::sqrt(y.squaredNorm() / static_cast<double>(rows));
    if (rms > gate.rmsThreshold) return 2;
  }
  if (gate.sigma < 0.0) return 0;
  if (rows == 0) return 0;
  const double variance = gate.sigma * gate.sigma * noiseScaleSquared_;
  const double limit = util::chiSquare95Quantile(static_cast<std::size_t>(rows));
  if (factors != nullptr)
    return kalman_.factoredGateRejects(H, *factors, y, variance, limit) ? 3 : 0;
  reserveWork(R_, rows, rows);
  auto R = R_.topLeftCorner(rows, rows);
  R = variance * Eigen::MatrixXd::Identity(rows, rows);
  kalman_.computeInnovationCovariance(H, R, true);
  const double chiSquare = noiseScaleSquared_ * kalman_.innovationDistance(y);
  return chiSquare > limit ? 3 : 0;
}

int EkfVisualUpdates::testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                      const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                      const Eigen::Ref<const Eigen::VectorXd>& measured,
                                      double sigma,
                                      double rmsThreshold) {
  return gateMeasurement(H, nullptr, predicted, measured, {sigma, rmsThreshold});
}

int EkfVisualUpdates::testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                              const FactoredJacobian& factors,
                                              const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                              const Eigen::Ref<const Eigen::VectorXd>& measured,
                                              const MeasurementGate& gate) {
  return gateMeasurement(H, &factors, predicted, measured, gate);
}

Eigen::Block<Eigen::MatrixXd> EkfVisualUpdates::visualNoise(Eigen::Index rows, double sigma) {
  reserveWork(R_, rows, rows);
  reserveWork(residual_, rows);
  auto R = R_.topLeftCorner(rows, rows);
  R = sigma * sigma * noiseScaleSquared_ * Eigen::MatrixXd::Identity(rows, rows);
  return R;
}

void EkfVisualUpdates::visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                    const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                    const Eigen::Ref<const Eigen::VectorXd>& measured,
                                    double sigma) {
  const auto R = visualNoise(H.rows(), sigma);
  auto y = residual_.head(H.rows());
  y = measured - predicted;
  kalman_.applyResidual(H, y, R, parameters_.useJosephForm);
  state_.normalizeQuaternions(false);
}

double EkfVisualUpdates::boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                            const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                                            double sigma,
                                            double maxDeviations) {
  const Eigen::Index rows = H.rows();
  if (rows == 0) return sigma;
  const double variance = sigma * sigma * noiseScaleSquared_;
  kalman_.computeInnovationCovariance(H, visualNoise(rows, sigma), true);
  const double limit = maxDeviations * maxDeviations / noiseScaleSquared_;
  // With w = (H P Hᵀ + v I)⁻¹ y from the factors just made, the step's squared length is
  // s wᵀ H P Hᵀ w = s (yᵀ w - v wᵀ w): most tracks pass on that alone.
  reserveWork(z_, rows);
  auto w = z_.head(rows);
  const Eigen::VectorXd y = measured - predicted;
  kalman_.solveInnovation(y, w);
  if (y.dot(w) - variance * w.squaredNorm() <= limit) return sigma;
  // The innovation's lower triangle without the noise, which alone the solver reads, holds
  // H P Hᵀ = U Λ Uᵀ; with c = Uᵀ y the squared step length is s Σ λ c² / (λ + v)² for the noise
  // variance v, falling as v grows.
  boundEigen_.compute(kalman_.innovationWithoutNoise(rows));
  const Eigen::VectorXd lambda = boundEigen_.eigenvalues().cwiseMax(0.0);
  const Eigen::VectorXd weights =
      (boundEigen_.eigenvectors().transpose() * y).array().square().matrix();
  const auto stepTooLong = [&](double v) {
    return (lambda.array() * weights.array() / (lambda.array() + v).square()).sum() > limit;
  };
  if (!stepTooLong(variance)) return sigma;
  double low = variance;
  double high = 4.0 * variance;
  while (stepTooLong(high)) {
    low = high;
    high *= 4.0;
  }
  for (int i = 0; i < kNoiseBisections; ++i) {
    const double middle = std::sqrt(low * high);
    (stepTooLong(middle) ? low : high) = middle;
  }
  return std::sqrt(high / noiseScaleSquared_);
}

bool EkfVisualUpdates::iteratedVisualUpdate(Eigen::MatrixXd& H,
                                            Eigen::VectorXd& predicted,
                                            const Eigen::Ref<const Eigen::VectorXd>& measured,
                                            double sigma,
                                            const Relinearization& relinearization) {
  const Eigen::Index rows = H.rows();
  const Eigen::Index columns = H.cols();
  const auto R = visualNoise(rows, sigma);
  auto y = residual_.head(rows);
  prior_ = x_;
  for (int i = 0;; ++i) {
    y = measured - predicted;
    y.noalias() -= H * (prior_.head(columns) - x_.head(columns));
    x_ = prior_;
    if (i == relinearization.count) break;
    kalman_.stepState(H, y, R);
    state_.normalizeQuaternions(false);
    if (!relinearization.formAt(H, predicted) || H.cols() != columns || H.rows() != rows) {
      x_ = prior_;
      return false;
    }
  }
  kalman_.applyResidual(H, y, R, parameters_.useJosephForm);
  state_.normalizeQuaternions(false);
  return true;
}

}  // namespace odometry
