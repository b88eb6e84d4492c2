// The Kalman step of the filter.
//
// Every update works on the leading n state entries that the measurement touches: H is m x n and
// stands for [H 0]. With s = noiseScale² scaling both the prior covariance and every measurement
// noise, the gain K = P Hᵀ S⁻¹ does not depend on s, and the gating statistic s yᵀ S⁻¹ y is the
// Mahalanobis distance of the unscaled problem.
//
//   P Hᵀ (d x m, from P's columns: P is symmetric)     S = H (P Hᵀ)_n + R = L Lᵀ
//   K = P Hᵀ S⁻¹       x += K y
//   standard:  P -= K S Kᵀ = X Xᵀ, X = P Hᵀ L⁻ᵀ
//   Joseph:    P := A P Aᵀ + K R Kᵀ, A = I - K [H 0]; with W = A P = P - K (P Hᵀ)ᵀ this is
//              P := W - (W_n Hᵀ) Kᵀ + K (K Rᵀ)ᵀ, which never forms A.
//
// Gating with a factored H: S's lower triangle is built one row at a time and factored as it comes
// (row r of L solves against the rows above it), with v = L⁻¹ y growing alongside. yᵀ S⁻¹ y = |v|²
// and the partial sums only grow, so a residual far outside the gate is rejected after a few rows.
//
// A time shift that is considered but not estimated (Schmidt): with K's time-shift row zeroed, the
// Joseph form (I - K H) P (I - K H)ᵀ + K R Kᵀ equals the standard update in every entry but the
// time shift's own value and variance, which keep their prior values. So the update runs as usual
// and puts those two back; its correlations with the rest are updated as if it were estimated.
#include "odometry/ekf_kalman_update.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "odometry/ekf_state.hpp"
#include "odometry/factored_jacobian.hpp"
#include "util/diagnostics.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace odometry {

namespace {

// Whether both matrices hold the same doubles bit for bit (unlike ==, which equates 0 and -0).
bool sameBits(const Eigen::Ref<const Eigen::MatrixXd>& a,
              const Eigen::Ref<const Eigen::MatrixXd>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  const std::size_t columnBytes = sizeof(double) * static_cast<std::size_t>(a.rows());
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    if (std::memcmp(a.col(j).data(), b.col(j).data(), columnBytes) != 0) return false;
  }
  return true;
}

}  // namespace

EkfKalmanUpdate::EkfKalmanUpdate(EkfState& state)
    : EkfStateAccess(state),
      PHt_(Eigen::MatrixXd::Zero(stateDimension_, stateDimension_)),
      S_(Eigen::MatrixXd::Zero(stateDimension_, stateDimension_)),
      factor_(Eigen::MatrixXd::Zero(stateDimension_, stateDimension_)),
      // Built in place: the size constructor leaves the status unset, which a copy would read.
      innovationFactorisation_(stateDimension_) {}

void EkfKalmanUpdate::update(const Eigen::Ref<const Eigen::VectorXd>& z,
                             const Eigen::Ref<const Eigen::MatrixXd>& H,
                             const Eigen::Ref<const Eigen::MatrixXd>& R) {
  const Eigen::Index m = H.rows();
  reserveWork(residual_, m);
  auto residual = residual_.head(m);
  residual = z;
  residual.noalias() -= H * x_.head(H.cols());
  applyResidual(H, residual, R, parameters_.useJosephForm);
  state_.normalizeQuaternions(true);
}

void EkfKalmanUpdate::directUpdate(int first,
                                   const Eigen::Ref<const Eigen::VectorXd>& value,
                                   double variance) {
  const Eigen::Index m = value.size();
  directUpdate(first, value, variance * Eigen::MatrixXd::Identity(m, m));
}

void EkfKalmanUpdate::directUpdate(int first,
                                   const Eigen::Ref<const Eigen::VectorXd>& value,
                                   const Eigen::Ref<const Eigen::MatrixXd>& covariance) {
  const Eigen::Index m = value.size();
  auto H = H_.topLeftCorner(m, first + m);
  H.setZero();
  H.block(0, first, m, m).setIdentity();
  auto R = R_.topLeftCorner(m, m);
  R = noiseScaleSquared_ * covariance;
  update(value, H, R);
}

void EkfKalmanUpdate::applyResidual(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                    const Eigen::Ref<const Eigen::VectorXd>& residual,
                                    const Eigen::Ref<const Eigen::MatrixXd>& R,
                                    bool joseph) {
  const EkfState::TimeShiftGuard timeShift = state_.guardTimeShift();
  applyGain(H, residual, R, joseph);
  state_.restoreTimeShift(timeShift);
}

void EkfKalmanUpdate::applyGain(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                const Eigen::Ref<const Eigen::VectorXd>& residual,
                                const Eigen::Ref<const Eigen::MatrixXd>& R,
                                bool joseph) {
  computeInnovationCovariance(H, R);
  state_.covarianceChanged();
  const Eigen::Index m = H.rows();
  const Eigen::Index d = stateDimension_;
  auto PHt = PHt_.leftCols(m);
  if (joseph) {
    reserveWork(gain_, d, m);
    auto K = gain_.leftCols(m);
    if (choleskyFactored_) {
      // K S = P Hᵀ, S = L Lᵀ.
      const auto L = factor_.topLeftCorner(m, m).triangularView<Eigen::Lower>();
      K = PHt;
      L.transpose().solveInPlace<Eigen::OnTheRight>(K);
      L.solveInPlace<Eigen::OnTheRight>(K);
    } else {
      reserveWork(scratch_, m, d);
      auto solved = scratch_.topRows(m);
      solved = innovationFactorisation_.solve(PHt.transpose());
      K = solved.transpose();
    }
    x_.noalias() += K * residual;
    josephCovarianceUpdate(H, R);
    return;
  }
  reserveWork(z_, m);
  auto v = z_.head(m);
  if (choleskyFactored_) {
    // S = L Lᵀ: with X = P Hᵀ L⁻ᵀ, K y = X L⁻¹ y and K S Kᵀ = X Xᵀ, a symmetric rank-m update of
    // which only the lower triangle is formed and then mirrored.
    const auto L = factor_.topLeftCorner(m, m).triangularView<Eigen::Lower>();
    auto X = PHt;
    L.transpose().solveInPlace<Eigen::OnTheRight>(X);
    v = residual;
    L.solveInPlace(v);
    x_.noalias() += X * v;
    P_.selfadjointView<Eigen::Lower>().rankUpdate(X, -1.0);
  } else {
    // Through the factors of S = Πᵀ L D Lᵀ Π: with X = P Hᵀ Πᵀ L⁻ᵀ, K y = X D⁺ L⁻¹ Π y and
    // K S Kᵀ = X D⁺ Xᵀ, D⁺ inverting the pivots as the LDLT solver does (a pivot not above the
    // smallest normal double counts as zero).
    const auto& factorisation = innovationFactorisation_;
    reserveWork(scratch_, d, m);
    reserveWork(secondScratch_, d, m);
    auto X = scratch_.topLeftCorner(d, m);
    X = PHt * factorisation.transpositionsP().transpose();
    factorisation.matrixU().solveInPlace<Eigen::OnTheRight>(X);
    v = factorisation.transpositionsP() * residual;
    factorisation.matrixL().solveInPlace(v);
    auto scaledX = secondScratch_.topLeftCorner(d, m);
    const auto pivots = factorisation.vectorD();
    for (Eigen::Index i = 0; i < m; ++i) {
      if (std::abs(pivots(i)) > std::numeric_limits<double>::min()) {
        scaledX.col(i) = X.col(i) / pivots(i);
        v(i) /= pivots(i);
      } else {
        scaledX.col(i).setZero();
        v(i) = 0.0;
      }
    }
    x_.noalias() += X * v;
    P_.triangularView<Eigen::Lower>() -= X * scaledX.transpose();
  }
  P_.triangularView<Eigen::StrictlyUpper>() = P_.transpose();
}

void EkfKalmanUpdate::stepState(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                const Eigen::Ref<const Eigen::VectorXd>& residual,
                                const Eigen::Ref<const Eigen::MatrixXd>& R) {
  const EkfState::TimeShiftGuard timeShift = state_.guardTimeShift();
  computeInnovationCovariance(H, R);
  const Eigen::Index m = H.rows();
  reserveWork(z_, m);
  auto w = z_.head(m);
  solveInnovation(residual, w);
  // K y = P Hᵀ S⁻¹ y.
  x_.noalias() += PHt_.leftCols(m) * w;
  state_.restoreTimeShift(timeShift);
}

void EkfKalmanUpdate::josephCovarianceUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                             const Eigen::Ref<const Eigen::MatrixXd>& R) {
  const Eigen::Index m = H.rows();
  const Eigen::Index n = H.cols();
  const Eigen::Index d = stateDimension_;
  auto K = gain_.leftCols(m);
  reserveWork(scratch_, d, d);
  reserveWork(secondScratch_, d, m);
  auto W = scratch_.topLeftCorner(d, d);
  W = P_;
  W.noalias() -= K * PHt_.leftCols(m).transpose();
  auto WH = secondScratch_.topLeftCorner(d, m);
  WH.noalias() = W.leftCols(n) * H.transpose();
  P_ = W;
  P_.noalias() -= WH * K.transpose();
  // P Hᵀ is spent; it holds K Rᵀ now, and K R Kᵀ = K (K Rᵀ)ᵀ.
  auto KR = PHt_.leftCols(m);
  KR.noalias() = K * R.transpose();
  P_.noalias() += K * KR.transpose();
}

void EkfKalmanUpdate::computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                                  const Eigen::Ref<const Eigen::MatrixXd>& R,
                                                  bool remember) {
  const Eigen::Index m = H.rows();
  const Eigen::Index n = H.cols();
  reserveWork(PHt_, stateDimension_, m);
  reserveWork(S_, m, m);
  auto PHt = PHt_.leftCols(m);
  auto S = S_.topLeftCorner(m, m);
  // Reused only for bit-identical inputs, so the results are exactly those of new products.
  const bool reuse = productRemembered_ && rememberedRevision_ == state_.covarianceRevision() &&
                     sameBits(rememberedH_, H);
  if (!reuse) {
    // Leading zero columns of H (the inertial block for camera measurements) add only exact
    // zeros to both products, so they are left out.
    Eigen::Index first = 0;
    while (first < n && (H.col(first).array() == 0.0).all()) ++first;
    const Eigen::Index used = n - first;
    if (used == 0) {
      PHt.setZero();
      S.triangularView<Eigen::Lower>().setZero();
    } else {
      PHt.noalias() = P_.middleCols(first, used) * H.rightCols(used).transpose();
      S.triangularView<Eigen::Lower>() = H.rightCols(used) * PHt.middleRows(first, used);
    }
  }
  productRemembered_ = remember;
  if (remember) {
    rememberedRevision_ = state_.covarianceRevision();
    rememberedH_ = H;
  }
  factorInnovation(m, [&](auto F) { F.template triangularView<Eigen::Lower>() += R; });
}

template <typename AddNoise>
void EkfKalmanUpdate::factorInnovation(Eigen::Index m, const AddNoise& addNoise) {
  reserveWork(factor_, m, m);
  auto F = factor_.topLeftCorner(m, m);
  F.triangularView<Eigen::Lower>() = S_.topLeftCorner(m, m).triangularView<Eigen::Lower>();
  addNoise(F);
  // In place: F's lower triangle becomes L.
  const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> cholesky(F);
  choleskyFactored_ = cholesky.info() == Eigen::Success;
  if (choleskyFactored_) return;
  // Not numerically positive definite: the pivoting factorisation copes with what is left.
  F.triangularView<Eigen::Lower>() = S_.topLeftCorner(m, m).triangularView<Eigen::Lower>();
  addNoise(F);
  // The factorisation's status is not consulted: a singular S yields what pivoting gives.
  innovationFactorisation_.compute(F.selfadjointView<Eigen::Lower>());
}

void EkfKalmanUpdate::solveInnovation(const Eigen::Ref<const Eigen::VectorXd>& y,
                                      Eigen::Ref<Eigen::VectorXd> w) const {
  if (!choleskyFactored_) {
    w = innovationFactorisation_.solve(y);
    return;
  }
  const auto L = factor_.topLeftCorner(y.size(), y.size()).triangularView<Eigen::Lower>();
  w = y;
  L.solveInPlace(w);
  L.transpose().solveInPlace(w);
}

double EkfKalmanUpdate::innovationDistance(const Eigen::Ref<const Eigen::VectorXd>& y) {
  const Eigen::Index m = y.size();
  if (!choleskyFactored_) return y.dot(innovationFactorisation_.solve(y));
  reserveWork(z_, m);
  auto v = z_.head(m);
  v = y;
  factor_.topLeftCorner(m, m).triangularView<Eigen::Lower>().solveInPlace(v);
  return v.squaredNorm();
}

bool EkfKalmanUpdate::factoredGateRejects(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                          const FactoredJacobian& factors,
                                          const Eigen::Ref<const Eigen::VectorXd>& y,
                                          double variance,
                                          double limit) {
  const Eigen::Index m = H.rows();
  const Eigen::Index pairs = m / 2;
  QUILLMERE_CHECK(m == 2 * pairs && y.size() == m &&
                  static_cast<Eigen::Index>(factors.positionColumns.size()) == pairs &&
                  static_cast<Eigen::Index>(factors.orientationColumns.size()) == pairs &&
                  factors.positionBlocks.rows() == m && factors.orientationBlocks.rows() == m);
  const Eigen::Index d = stateDimension_;
  reserveWork(PHt_, d, m);
  reserveWork(S_, m, m);
  reserveWork(gateFactor_, m, m);
  reserveWork(gateSolution_, m);
  productRemembered_ = false;
  const int shared = factors.sharedColumn;
  const bool point = factors.pointRows.rows() == m && factors.pointCount > 0;

  // P Ξᵀ and Ξ P Ξᵀ, from the runs of columns Ξ is nonzero in: a track seen at its oldest pose and
  // its newest ones leaves out the poses between them.
  if (point) {
    const Eigen::Matrix<double, 3, Eigen::Dynamic>& derivative = factors.pointDerivative;
    const Eigen::Index end = factors.pointFirst + factors.pointCount;
    auto zeroColumn = [&](Eigen::Index j) { return (derivative.col(j).array() == 0.0).all(); };
    auto forEachRun = [&](const auto& visit) {
      for (Eigen::Index first = factors.pointFirst; first < end;) {
        while (first < end && zeroColumn(first)) ++first;
        Eigen::Index last = first;
        while (last < end && !zeroColumn(last)) ++last;
        if (last > first) visit(first, last - first);
        first = last;
      }
    };
    if (pointCovariance_.rows() != d) pointCovariance_.resize(d, 3);
    pointCovariance_.setZero();
    forEachRun([&](Eigen::Index first, Eigen::Index count) {
      pointCovariance_.noalias() +=
          P_.middleCols(first, count) * derivative.middleCols(first, count).transpose();
    });
    pointVariance_.setZero();
    forEachRun([&](Eigen::Index first, Eigen::Index count) {
      pointVariance_.noalias() +=
          derivative.middleCols(first, count) * pointCovariance_.middleRows(first, count);
    });
    if (pointProjection_.cols() < m) pointProjection_.resize(3, m);
  }

  // Row r of H is D_r, nonzero in its pose's seven columns and the shared one, plus B_r Ξ. Without
  // a shared column its term reads the position column with weight 0, which adds nothing.
  double distance = 0.0;
  bool factoring = true;
  for (Eigen::Index r = 0; r < m; ++r) {
    const Eigen::Index pair = r / 2;
    const int p = factors.positionColumns[pair];
    const int o = factors.orientationColumns[pair];
    const int s = shared >= 0 ? shared : p;
    const auto a = factors.positionBlocks.row(r);
    const auto b = factors.orientationBlocks.row(r);
    const double c = shared >= 0 ? factors.sharedValues(r) : 0.0;

    // Column r of P Hᵀ = P D_rᵀ + (P Ξᵀ) B_rᵀ: D_r reads eight columns of P (P is symmetric).
    auto column = PHt_.col(r).head(d);
    column.noalias() = P_.col(p) * a(0) + P_.col(p + 1) * a(1) + P_.col(p + 2) * a(2) +
                       P_.col(o) * b(0) + P_.col(o + 1) * b(1) + P_.col(o + 2) * b(2) +
                       P_.col(o + 3) * b(3) + P_.col(s) * c;
    if (point) {
      const auto B = factors.pointRows.row(r);
      column.noalias() += pointCovariance_.col(0) * B(0) + pointCovariance_.col(1) * B(1) +
                          pointCovariance_.col(2) * B(2);
      // Ξ P Hᵀ's column r, for the point part of S's entries.
      pointProjection_.col(r).noalias() =
          pointCovariance_.middleRows<3>(p).transpose() * a.transpose() +
          pointCovariance_.middleRows<4>(o).transpose() * b.transpose() +
          pointCovariance_.row(s).transpose() * c + pointVariance_ * B.transpose();
    }

    // Row r of S up to the diagonal, S(r, k) = H_k (P Hᵀ)(:, r): a few entries of the column per
    // row. Written to the factor's column r first, where the factorisation reads it.
    auto entries = gateFactor_.col(r).head(r + 1);
    for (Eigen::Index k = 0; k <= r; ++k) {
      const Eigen::Index kPair = k / 2;
      double e =
          factors.positionBlocks.row(k).dot(column.segment<3>(factors.positionColumns[kPair])) +
          factors.orientationBlocks.row(k).dot(
              column.segment<4>(factors.orientationColumns[kPair]));
      if (shared >= 0) e += factors.sharedValues(k) * column(shared);
      if (point) e += factors.pointRows.row(k).dot(pointProjection_.col(r));
      entries(k) = e;
    }
    S_.row(r).head(r + 1) = entries.transpose();
    if (!factoring) continue;

    // Row r of L (kept as column r of Lᵀ) from the rows above it, and v = L⁻¹ y's entry r.
    auto row = gateFactor_.col(r).head(r);
    gateFactor_.topLeftCorner(r, r).transpose().triangularView<Eigen::Lower>().solveInPlace(row);
    const double pivot = S_(r, r) + variance - row.squaredNorm();
    if (!(pivot > 0.0)) {
      // Not numerically positive definite: the products are finished and factored as a whole.
      factoring = false;
      continue;
    }
    const double diagonal = std::sqrt(pivot);
    gateFactor_(r, r) = diagonal;
    const double v = (y(r) - row.dot(gateSolution_.head(r))) / diagonal;
    gateSolution_(r) = v;
    distance += v * v;
    // The partial sum only grows: once past the limit the measurement is out, whatever follows.
    if (noiseScaleSquared_ * distance > limit) return true;
  }

  productRemembered_ = true;
  rememberedRevision_ = state_.covarianceRevision();
  rememberedH_ = H;
  if (factoring) return false;
  factorInnovation(m, [&](auto F) { F.diagonal().array() += variance; });
  return noiseScaleSquared_ * innovationDistance(y) > limit;
}

}  // namespace odometry
