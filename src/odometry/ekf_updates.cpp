// Measurement updates of the filter.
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
//
// setPose moves the whole state by one rigid motion that takes pose (p_o, q_o) to (p_n, q_n): with
// dq = q_o* ⊗ q_n and A = Rot(dq)ᵀ, positions and the velocity map by A (positions then shift by
// p_n - A p_o) and orientations by q -> q ⊗ dq. The linear part T is block diagonal.
//
// Relative pose. With G = [R(q)ᵀ p; 0 0 0 1] a pose's IMU-to-world transform, the measurement is
// G_m ≈ G_r⁻¹ G_c (r the reference, c the current pose), held as (t_m, q_m) with R(q_m)ᵀ its
// rotation. G_r⁻¹ G_c = [R_r R_cᵀ, R_r (p_c - p_r)] with R_x = R(q̂_x), q̂ = q / |q|, and
// R_r R_cᵀ = R(q̂_r ⊗ q̂_c*). The residual is the small motion ξ = (τ, φ) with
// G_m⁻¹ G_r⁻¹ G_c = [exp(φ×) τ; 0 0 0 1]:
//   τ = R(q_m) (R(q̂_r) (p_c - p_r) - t_m)
//   φ = 2 vec(e),  e = q_m ⊗ q̂_r ⊗ q̂_c*   (q_m's sign chosen so that e_w >= 0)
// Only the rotations count: the quaternions' norm, which the filter renormalises away after every
// update, is not observed (R(q) of a non-unit q would scale τ with |q|²). The noise is ξ of the
// true pose, so the update takes z = 0, y = -h(x) and R = the measurement's covariance.
// e is linear in each unit quaternion: with a ⊗ b = L(a) b = Rm(b) a, q* = C q for
// C = diag(1, -1, -1, -1), and P = [0 I₃] picking the vector part,
//   ∂τ/∂p_c = R(q_m) R(q̂_r) = -∂τ/∂p_r      ∂τ/∂q̂_r,k = R(q_m) ∂R(q̂_r)/∂q_k (p_c - p_r)
//   ∂φ/∂q̂_r = 2 P L(q_m) Rm(q̂_c*)           ∂φ/∂q̂_c = 2 P L(q_m ⊗ q̂_r) C
// each times ∂q̂/∂q = (I - q̂ q̂ᵀ) / |q|; τ does not depend on q_c. Moving both poses by one
// rigid motion of the world leaves G_r⁻¹ G_c, and so h, unchanged: the update adds no
// information along that direction. A reference that is no longer in the state enters as a
// constant whose error (covariance P_r over its position and quaternion entries) reaches h
// through the same derivative J_r: R += J_r P_r J_rᵀ.
#include "codegen/odometry_parameters.hpp"
#include "odometry/ekf_impl.hpp"
#include "util/chi_square.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace odometry {

namespace {

// Below this horizontal speed (m/s) its direction, and so the pseudo-velocity Jacobian, is
// undefined.
constexpr double kMinHorizontalSpeed = 1e-7;
constexpr int kPoseRows = 7;
// Bisections of the bounded noise: a factor of four narrowed to a few parts in ten thousand.
constexpr int kNoiseBisections = 12;

// The 4 x 4 matrix of right multiplication by d: M q = q ⊗ d for q = (w, x, y, z).
Eigen::Matrix4d rightMultiplicationMatrix(const Eigen::Quaterniond& d) {
  Eigen::Matrix4d m;
  m << d.w(), -d.x(), -d.y(), -d.z(),  //
      d.x(), d.w(), d.z(), -d.y(),     //
      d.y(), -d.z(), d.w(), d.x(),     //
      d.z(), d.y(), -d.x(), d.w();
  return m;
}

// The 4 x 4 matrix of left multiplication by a: L q = a ⊗ q.
Eigen::Matrix4d leftMultiplicationMatrix(const Eigen::Quaterniond& a) {
  Eigen::Matrix4d m;
  m << a.w(), -a.x(), -a.y(), -a.z(),  //
      a.x(), a.w(), -a.z(), a.y(),     //
      a.y(), a.z(), a.w(), -a.x(),     //
      a.z(), -a.y(), a.x(), a.w();
  return m;
}

// The derivative of q / |q| by q: (I - q̂ q̂ᵀ) / |q|.
Eigen::Matrix4d normalizationDerivative(const Eigen::Vector4d& q) {
  const double norm = q.norm();
  const Eigen::Vector4d unit = q / norm;
  return (Eigen::Matrix4d::Identity() - unit * unit.transpose()) / norm;
}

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

Eigen::Matrix<double, 6, 1> relativePoseResidual(const RelativePoseMeasurement& measurement,
                                                 const Eigen::Vector3d& referencePosition,
                                                 const Eigen::Vector4d& referenceOrientation,
                                                 const Eigen::Vector3d& position,
                                                 const Eigen::Vector4d& orientation,
                                                 Eigen::Matrix<double, 6, 14>* jacobian) {
  const Eigen::Vector4d referenceUnit = referenceOrientation.normalized();
  const Eigen::Quaterniond reference = util::quaternionFromWxyz(referenceUnit);
  const Eigen::Quaterniond current = util::quaternionFromWxyz(orientation.normalized());
  const Eigen::Quaterniond posesRotation = reference * current.conjugate();
  Eigen::Quaterniond measured = util::quaternionFromWxyz(measurement.orientation).normalized();
  if ((measured * posesRotation).w() < 0.0) measured.coeffs() = -measured.coeffs();
  const Eigen::Matrix3d measuredRotation = measured.toRotationMatrix();
  Eigen::Matrix3d referenceRotation;
  std::array<Eigen::Matrix3d, 4> referenceDerivatives;
  util::quaternionToRotationMatrixDerivative(
      referenceUnit, referenceRotation, referenceDerivatives);
  const Eigen::Vector3d offset = position - referencePosition;

  Eigen::Matrix<double, 6, 1> residual;
  residual.head<3>() = measuredRotation * (referenceRotation * offset - measurement.position);
  residual.tail<3>() = 2.0 * (measured * posesRotation).vec();
  if (jacobian == nullptr) return residual;

  // By the unit quaternions first; the normalisation's derivative follows.
  Eigen::Matrix<double, 6, 14>& J = *jacobian;
  J.setZero();
  const Eigen::Matrix3d byPosition = measuredRotation * referenceRotation;
  J.block<3, 3>(0, 0) = -byPosition;
  for (int k = 0; k < 4; ++k) {
    J.block<3, 1>(0, 3 + k) = measuredRotation * referenceDerivatives[k] * offset;
  }
  J.block<3, 3>(0, 7) = byPosition;
  J.block<3, 4>(3, 3) =
      2.0 * (leftMultiplicationMatrix(measured) * rightMultiplicationMatrix(current.conjugate()))
                .bottomRows<3>();
  Eigen::Matrix4d byCurrent = 2.0 * leftMultiplicationMatrix(measured * reference);
  byCurrent.rightCols<3>() *= -1.0;  // times C
  J.block<3, 4>(3, 10) = byCurrent.bottomRows<3>();
  J.middleCols<4>(3) *= normalizationDerivative(referenceOrientation);
  J.rightCols<4>() *= normalizationDerivative(orientation);
  return residual;
}

void EkfImpl::computeInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                          const Eigen::Ref<const Eigen::MatrixXd>& R,
                                          bool remember) {
  const Eigen::Index m = H.rows();
  const Eigen::Index n = H.cols();
  reserveWork(PHt_, stateDimension_, m);
  reserveWork(S_, m, m);
  auto PHt = PHt_.leftCols(m);
  auto S = S_.topLeftCorner(m, m);
  // Reused only for bit-identical inputs, so the results are exactly those of new products.
  const bool reuse =
      productRemembered_ && rememberedRevision_ == covarianceRevision_ && sameBits(rememberedH_, H);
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
    rememberedRevision_ = covarianceRevision_;
    rememberedH_ = H;
  }
  factorInnovation(m, [&](auto F) { F.template triangularView<Eigen::Lower>() += R; });
}

bool EkfImpl::factoredGateRejects(const Eigen::Ref<const Eigen::MatrixXd>& H,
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
  rememberedRevision_ = covarianceRevision_;
  rememberedH_ = H;
  if (factoring) return false;
  factorInnovation(m, [&](auto F) { F.diagonal().array() += variance; });
  return noiseScaleSquared_ * innovationDistance(y) > limit;
}

template <typename AddNoise>
void EkfImpl::factorInnovation(Eigen::Index m, const AddNoise& addNoise) {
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

void EkfImpl::solveInnovation(const Eigen::Ref<const Eigen::VectorXd>& y,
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

double EkfImpl::innovationDistance(const Eigen::Ref<const Eigen::VectorXd>& y) {
  const Eigen::Index m = y.size();
  if (!choleskyFactored_) return y.dot(innovationFactorisation_.solve(y));
  reserveWork(z_, m);
  auto v = z_.head(m);
  v = y;
  factor_.topLeftCorner(m, m).triangularView<Eigen::Lower>().solveInPlace(v);
  return v.squaredNorm();
}

void EkfImpl::applyResidual(const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::VectorXd>& residual,
                            const Eigen::Ref<const Eigen::MatrixXd>& R,
                            bool joseph) {
  const TimeShiftGuard timeShift = guardTimeShift();
  applyGain(H, residual, R, joseph);
  restrainTimeShift(timeShift);
}

void EkfImpl::applyGain(const Eigen::Ref<const Eigen::MatrixXd>& H,
                        const Eigen::Ref<const Eigen::VectorXd>& residual,
                        const Eigen::Ref<const Eigen::MatrixXd>& R,
                        bool joseph) {
  computeInnovationCovariance(H, R);
  covarianceChanged();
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

void EkfImpl::stepState(const Eigen::Ref<const Eigen::MatrixXd>& H,
                        const Eigen::Ref<const Eigen::VectorXd>& residual,
                        const Eigen::Ref<const Eigen::MatrixXd>& R) {
  const TimeShiftGuard timeShift = guardTimeShift();
  computeInnovationCovariance(H, R);
  const Eigen::Index m = H.rows();
  reserveWork(z_, m);
  auto w = z_.head(m);
  solveInnovation(residual, w);
  // K y = P Hᵀ S⁻¹ y.
  x_.noalias() += PHt_.leftCols(m) * w;
  restrainTimeShift(timeShift);
}

void EkfImpl::josephCovarianceUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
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

EkfImpl::TimeShiftGuard EkfImpl::guardTimeShift() const {
  const int sft = index(EkfVariable::SFT);
  if (sft < 0) return {};
  return {x_(sft), P_(sft, sft)};
}

void EkfImpl::restrainTimeShift(const TimeShiftGuard& guard) {
  const int sft = index(EkfVariable::SFT);
  if (sft < 0) return;
  if (!timeShiftEstimated_) {
    x_(sft) = guard.shift;
    P_(sft, sft) = guard.variance;
    return;
  }
  x_(sft) = std::clamp(x_(sft), -timeShiftBound_, timeShiftBound_);
}

void EkfImpl::update(const Eigen::Ref<const Eigen::VectorXd>& z,
                     const Eigen::Ref<const Eigen::MatrixXd>& H,
                     const Eigen::Ref<const Eigen::MatrixXd>& R) {
  const Eigen::Index m = H.rows();
  reserveWork(residual_, m);
  auto residual = residual_.head(m);
  residual = z;
  residual.noalias() -= H * x_.head(H.cols());
  applyResidual(H, residual, R, parameters_.useJosephForm);
  normalizeQuaternions(true);
}

Eigen::Vector4d EkfImpl::signedQuaternion(const Eigen::Vector4d& measured, int stateIndex) const {
  const Eigen::Vector4d current = x_.segment<4>(stateIndex);
  if ((current + measured).squaredNorm() > (current - measured).squaredNorm()) return measured;
  return -measured;
}

void EkfImpl::velocityUpdate(const Eigen::Vector3d& velocity, double variance) {
  const int vel = index(EkfVariable::VEL);
  auto H = H_.topLeftCorner(3, vel + 3);
  H.setZero();
  H.block<3, 3>(0, vel).setIdentity();
  auto R = R_.topLeftCorner(3, 3);
  R = variance * noiseScaleSquared_ * Eigen::Matrix3d::Identity();
  update(velocity, H, R);
}

void EkfImpl::zeroVelocityUpdate(double variance, double vibrationVariance) {
  zeroVelocityUpdateApplied_ = true;
  addVibrationVariance(vibrationVariance);
  velocityUpdate(Eigen::Vector3d::Zero(), variance);
}

bool EkfImpl::consistentZeroVelocityUpdate(double variance,
                                           double vibrationVariance,
                                           RestInnovations& rest) {
  const int vel = index(EkfVariable::VEL);
  const Eigen::Vector3d velocity = x_.segment<3>(vel);
  const double noise = (variance + std::max(vibrationVariance, 0.0)) * noiseScaleSquared_;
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
  zeroVelocityUpdate(variance, vibrationVariance);
  rest.velocities.col(rest.next) = velocity;
  rest.covariances[rest.next] = S;
  rest.intervals[rest.next] = rest.sinceApplied;
  rest.sinceApplied = 0.0;
  rest.next = (rest.next + 1) % RestInnovations::kCapacity;
  rest.count = std::min(rest.count + 1, RestInnovations::kCapacity);
  return true;
}

void EkfImpl::addVibrationVariance(double variance) {
  if (variance <= 0.0) return;
  const int vel = index(EkfVariable::VEL);
  P_.diagonal().segment<3>(vel).array() += variance * noiseScaleSquared_;
  covarianceChanged();
}

void EkfImpl::decayingZeroVelocityUpdate(double vibrationVariance) {
  const auto& p = parameters_;
  if (zeroVelocityUpdateApplied_) return;
  const double t = elapsedTime_;
  if (t > p.initZuptMaxTimeSeconds) return;
  if (p.initZuptIntervalSeconds > t - lastDecayingZeroVelocityTime_) return;
  lastDecayingZeroVelocityTime_ = t;
  addVibrationVariance(vibrationVariance);
  // The standard deviation grows as exp(t / time constant), so the constraint fades out.
  velocityUpdate(Eigen::Vector3d::Zero(),
                 p.initZuptR * std::exp(2.0 * t / p.initZuptTimeConstantSeconds));
}

void EkfImpl::gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) {
  const int bga = index(EkfVariable::BGA);
  auto H = H_.topLeftCorner(3, bga + 3);
  H.setZero();
  H.block<3, 3>(0, bga).setIdentity();
  auto R = R_.topLeftCorner(3, 3);
  R = variance * noiseScaleSquared_ * Eigen::Matrix3d::Identity();
  update(bias, H, R);
}

void EkfImpl::pseudoVelocityUpdate(double targetSpeed, double variance) {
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
  const TimeShiftGuard timeShift = guardTimeShift();
  x_ += k * (targetSpeed - speed);
  // Always the standard form: a scalar update needs no Joseph stabilisation here.
  P_.noalias() -= k * hp;
  restrainTimeShift(timeShift);
  covarianceChanged();
  normalizeQuaternions(true);
}

void EkfImpl::positionUpdate(const Eigen::Vector3d& position, int trailIndex, double variance) {
  positionCovarianceUpdate(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EkfImpl::positionCovarianceUpdate(const Eigen::Vector3d& position,
                                       const Eigen::Matrix3d& covariance,
                                       int trailIndex) {
  const int pos = layout_.positionIndex(trailIndex);
  auto H = H_.topLeftCorner(3, pos + 3);
  H.setZero();
  H.block<3, 3>(0, pos).setIdentity();
  auto R = R_.topLeftCorner(3, 3);
  R = noiseScaleSquared_ * covariance;
  update(position, H, R);
  symmetrizeCovariance();
}

void EkfImpl::zeroAltitudeUpdate(double variance) {
  const int pos = index(EkfVariable::POS);
  auto H = H_.topLeftCorner(1, pos + 3);
  H.setZero();
  H(0, pos + 2) = 1.0;
  auto R = R_.topLeftCorner(1, 1);
  R(0, 0) = variance * noiseScaleSquared_;
  update(Eigen::VectorXd::Zero(1), H, R);
  symmetrizeCovariance();
}

void EkfImpl::orientationUpdate(const Eigen::Vector4d& orientation, double variance) {
  const int ori = index(EkfVariable::ORI);
  auto H = H_.topLeftCorner(4, ori + 4);
  H.setZero();
  H.block<4, 4>(0, ori).setIdentity();
  auto R = R_.topLeftCorner(4, 4);
  R = variance * noiseScaleSquared_ * Eigen::Matrix4d::Identity();
  update(signedQuaternion(orientation, ori), H, R);
  normalizeQuaternions(false);
  symmetrizeCovariance();
}

void EkfImpl::poseUpdates(const std::vector<PoseMeasurement>& poses,
                          bool includeOrientation,
                          double variance) {
  if (poses.empty()) return;
  const Eigen::Index m = kPoseRows * static_cast<Eigen::Index>(poses.size());
  reserveWork(H_, m, stateDimension_);
  reserveWork(R_, m, m);
  reserveWork(z_, m);
  auto H = H_.topLeftCorner(m, stateDimension_);
  auto R = R_.topLeftCorner(m, m);
  auto z = z_.head(m);
  H.setZero();
  z.setZero();
  R = variance * noiseScaleSquared_ * Eigen::MatrixXd::Identity(m, m);
  for (size_t j = 0; j < poses.size(); ++j) {
    const PoseMeasurement& pose = poses[j];
    const Eigen::Index row = kPoseRows * static_cast<Eigen::Index>(j);
    H.block<3, 3>(row, layout_.positionIndex(pose.trailIndex)).setIdentity();
    z.segment<3>(row) = pose.position;
    if (!includeOrientation) continue;
    const int ori = layout_.orientationIndex(pose.trailIndex);
    H.block<4, 4>(row + 3, ori).setIdentity();
    z.segment<4>(row + 3) = signedQuaternion(pose.orientation, ori);
  }
  update(z, H, R);
  normalizeQuaternions(false);
  symmetrizeCovariance();
}

void EkfImpl::relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                                  bool includeOrientation,
                                  double variance) {
  if (poses.size() < 2) return;
  const Eigen::Index m = kPoseRows * static_cast<Eigen::Index>(poses.size() - 1);
  reserveWork(H_, m, stateDimension_);
  reserveWork(R_, m, m);
  reserveWork(z_, m);
  auto H = H_.topLeftCorner(m, stateDimension_);
  auto R = R_.topLeftCorner(m, m);
  auto z = z_.head(m);
  H.setZero();
  z.setZero();
  R = variance * noiseScaleSquared_ * Eigen::MatrixXd::Identity(m, m);
  for (size_t j = 0; j + 1 < poses.size(); ++j) {
    const Eigen::Index row = kPoseRows * static_cast<Eigen::Index>(j);
    // The older item of the pair enters with -1, the newer with +1: only their difference counts.
    for (const auto& [pose, factor] : {std::pair(&poses[j], -1.0), std::pair(&poses[j + 1], 1.0)}) {
      H.block<3, 3>(row, layout_.positionIndex(pose->trailIndex)).diagonal().array() += factor;
      z.segment<3>(row) += factor * pose->position;
      if (!includeOrientation) continue;
      const int ori = layout_.orientationIndex(pose->trailIndex);
      H.block<4, 4>(row + 3, ori).diagonal().array() += factor;
      z.segment<4>(row + 3) += factor * signedQuaternion(pose->orientation, ori);
    }
  }
  update(z, H, R);
  normalizeQuaternions(false);
  symmetrizeCovariance();
}

void EkfImpl::relativePoseUpdate(const RelativePoseMeasurement& measurement,
                                 int referenceTrailIndex) {
  QUILLMERE_CHECK(referenceTrailIndex >= 0 && referenceTrailIndex < camPoseCount_);
  const int referencePosition = layout_.positionIndex(referenceTrailIndex);
  const int referenceOrientation = layout_.orientationIndex(referenceTrailIndex);
  Eigen::Matrix<double, 6, 14> jacobian;
  const Eigen::Matrix<double, 6, 1> residual =
      relativePoseResidual(measurement,
                           x_.segment<3>(referencePosition),
                           x_.segment<4>(referenceOrientation),
                           getPosition(),
                           getOrientation(),
                           &jacobian);
  // Trail poses lie after the current pose in the state.
  const Eigen::Index columns = referenceOrientation + 4;
  auto H = H_.topLeftCorner(6, columns);
  H.setZero();
  H.middleCols<3>(referencePosition) = jacobian.leftCols<3>();
  H.middleCols<4>(referenceOrientation) = jacobian.middleCols<4>(3);
  applyRelativePose(residual, jacobian, columns, measurement.covariance);
}

void EkfImpl::relativePoseUpdate(const RelativePoseMeasurement& measurement,
                                 const Eigen::Vector3d& referencePosition,
                                 const Eigen::Vector4d& referenceOrientation,
                                 const Eigen::Matrix<double, 7, 7>& referenceCovariance) {
  Eigen::Matrix<double, 6, 14> jacobian;
  const Eigen::Matrix<double, 6, 1> residual = relativePoseResidual(measurement,
                                                                    referencePosition,
                                                                    referenceOrientation,
                                                                    getPosition(),
                                                                    getOrientation(),
                                                                    &jacobian);
  const Eigen::Matrix<double, 6, 7> byReference = jacobian.leftCols<7>();
  const Eigen::Index columns = index(EkfVariable::ORI) + 4;
  H_.topLeftCorner(6, columns).setZero();
  applyRelativePose(
      residual,
      jacobian,
      columns,
      measurement.covariance + byReference * referenceCovariance * byReference.transpose());
}

void EkfImpl::applyRelativePose(const Eigen::Matrix<double, 6, 1>& residual,
                                const Eigen::Matrix<double, 6, 14>& jacobian,
                                Eigen::Index columns,
                                const Eigen::Matrix<double, 6, 6>& noise) {
  auto H = H_.topLeftCorner(6, columns);
  H.middleCols<3>(index(EkfVariable::POS)) = jacobian.middleCols<3>(7);
  H.middleCols<4>(index(EkfVariable::ORI)) = jacobian.rightCols<4>();
  auto R = R_.topLeftCorner(6, 6);
  R = noiseScaleSquared_ * noise;
  reserveWork(residual_, 6);
  auto y = residual_.head(6);
  y = -residual;  // the measurement is ξ = 0
  applyResidual(H, y, R, parameters_.useJosephForm);
  normalizeQuaternions(false);
  symmetrizeCovariance();
}

void EkfImpl::setPose(const Eigen::Vector3d& position,
                      const Eigen::Vector4d& orientation,
                      int trailIndex) {
  const int pose = trailIndex < 0 ? -1 : trailIndex;
  const Eigen::Vector3d oldPosition = x_.segment<3>(layout_.positionIndex(pose));
  const Eigen::Quaterniond oldOrientation =
      util::quaternionFromWxyz(x_.segment<4>(layout_.orientationIndex(pose)));
  // q_o is unit, so its conjugate is its inverse; q_o ⊗ dq = q_n.
  const Eigen::Quaterniond delta =
      oldOrientation.conjugate() * util::quaternionFromWxyz(orientation);
  const Eigen::Matrix3d A = delta.toRotationMatrix().transpose();
  const Eigen::Matrix4d M = rightMultiplicationMatrix(delta);

  // T = I with A on every position and the velocity and M on every orientation. T is block
  // diagonal, so T x and T P Tᵀ are applied block by block instead of as dense products.
  reserveWork(scratch_, 4, stateDimension_);
  auto transformRows = [this](int start, const auto& block) {
    constexpr int size = std::decay_t<decltype(block)>::RowsAtCompileTime;
    x_.segment<size>(start) = block * x_.segment<size>(start);
    auto rows = scratch_.topRows(size);
    rows.noalias() = block * P_.middleRows(start, size);
    P_.middleRows(start, size) = rows;
  };
  auto transformColumns = [this](int start, const auto& block) {
    constexpr int size = std::decay_t<decltype(block)>::RowsAtCompileTime;
    auto columns = scratch_.topRows(size);
    columns.noalias() = block * P_.middleCols(start, size).transpose();
    P_.middleCols(start, size) = columns.transpose();
  };
  covarianceChanged();
  const int pos = index(EkfVariable::POS);
  const int vel = index(EkfVariable::VEL);
  const int ori = index(EkfVariable::ORI);
  transformRows(pos, A);
  transformRows(vel, A);
  transformRows(ori, M);
  for (int i = 0; i < camPoseCount_; ++i) {
    transformRows(layout_.positionIndex(i), A);
    transformRows(layout_.orientationIndex(i), M);
  }
  transformColumns(pos, A);
  transformColumns(vel, A);
  transformColumns(ori, M);
  for (int i = 0; i < camPoseCount_; ++i) {
    transformColumns(layout_.positionIndex(i), A);
    transformColumns(layout_.orientationIndex(i), M);
  }

  const Eigen::Vector3d translation = position - A * oldPosition;
  x_.segment<3>(index(EkfVariable::POS)) += translation;
  for (int i = 0; i < camPoseCount_; ++i) x_.segment<3>(layout_.positionIndex(i)) += translation;
}

int EkfImpl::gateMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                             const FactoredJacobian* factors,
                             const Eigen::Ref<const Eigen::VectorXd>& predicted,
                             const Eigen::Ref<const Eigen::VectorXd>& measured,
                             double sigma,
                             double rmsThreshold) {
  const Eigen::Index rows = H.rows();
  reserveWork(residual_, rows);
  auto y = residual_.head(rows);
  y = measured - predicted;
  // A non-finite residual has no finite distance; passing it on would poison the whole state.
  if (!y.allFinite()) return 3;
  if (rmsThreshold >= 0.0 && rows > 0) {
    const double rms = std::sqrt(y.squaredNorm() / static_cast<double>(rows));
    if (rms > rmsThreshold) return 2;
  }
  if (sigma < 0.0) return 0;
  if (rows == 0) return 0;
  const double variance = sigma * sigma * noiseScaleSquared_;
  const double limit = util::chiSquare95Quantile(static_cast<std::size_t>(rows));
  if (factors != nullptr) return factoredGateRejects(H, *factors, y, variance, limit) ? 3 : 0;
  reserveWork(R_, rows, rows);
  auto R = R_.topLeftCorner(rows, rows);
  R = variance * Eigen::MatrixXd::Identity(rows, rows);
  computeInnovationCovariance(H, R, true);
  const double chiSquare = noiseScaleSquared_ * innovationDistance(y);
  return chiSquare > limit ? 3 : 0;
}

int EkfImpl::testMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                             const Eigen::Ref<const Eigen::VectorXd>& predicted,
                             const Eigen::Ref<const Eigen::VectorXd>& measured,
                             double sigma,
                             double rmsThreshold) {
  return gateMeasurement(H, nullptr, predicted, measured, sigma, rmsThreshold);
}

int EkfImpl::testFactoredMeasurement(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                     const FactoredJacobian& factors,
                                     const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                     const Eigen::Ref<const Eigen::VectorXd>& measured,
                                     double sigma,
                                     double rmsThreshold) {
  return gateMeasurement(H, &factors, predicted, measured, sigma, rmsThreshold);
}

Eigen::Block<Eigen::MatrixXd> EkfImpl::visualNoise(Eigen::Index rows, double sigma) {
  reserveWork(R_, rows, rows);
  reserveWork(residual_, rows);
  auto R = R_.topLeftCorner(rows, rows);
  R = sigma * sigma * noiseScaleSquared_ * Eigen::MatrixXd::Identity(rows, rows);
  return R;
}

void EkfImpl::visualUpdate(const Eigen::Ref<const Eigen::MatrixXd>& H,
                           const Eigen::Ref<const Eigen::VectorXd>& predicted,
                           const Eigen::Ref<const Eigen::VectorXd>& measured,
                           double sigma) {
  const auto R = visualNoise(H.rows(), sigma);
  auto y = residual_.head(H.rows());
  y = measured - predicted;
  applyResidual(H, y, R, parameters_.useJosephForm);
  normalizeQuaternions(false);
}

double EkfImpl::boundedVisualNoise(const Eigen::Ref<const Eigen::MatrixXd>& H,
                                   const Eigen::Ref<const Eigen::VectorXd>& predicted,
                                   const Eigen::Ref<const Eigen::VectorXd>& measured,
                                   double sigma,
                                   double maxDeviations) {
  const Eigen::Index rows = H.rows();
  if (rows == 0) return sigma;
  const double variance = sigma * sigma * noiseScaleSquared_;
  computeInnovationCovariance(H, visualNoise(rows, sigma), true);
  const double limit = maxDeviations * maxDeviations / noiseScaleSquared_;
  // With w = (H P Hᵀ + v I)⁻¹ y from the factors just made, the step's squared length is
  // s wᵀ H P Hᵀ w = s (yᵀ w - v wᵀ w): most tracks pass on that alone.
  reserveWork(z_, rows);
  auto w = z_.head(rows);
  const Eigen::VectorXd y = measured - predicted;
  solveInnovation(y, w);
  if (y.dot(w) - variance * w.squaredNorm() <= limit) return sigma;
  // S_'s lower triangle, which alone the solver reads, holds H P Hᵀ = U Λ Uᵀ; with c = Uᵀ y the
  // squared step length is s Σ λ c² / (λ + v)² for the noise variance v, falling as v grows.
  boundEigen_.compute(S_.topLeftCorner(rows, rows));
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

bool EkfImpl::iteratedVisualUpdate(Eigen::MatrixXd& H,
                                   Eigen::VectorXd& predicted,
                                   const Eigen::Ref<const Eigen::VectorXd>& measured,
                                   double sigma,
                                   int relinearizations,
                                   const Relinearization& relinearize) {
  const Eigen::Index rows = H.rows();
  const Eigen::Index columns = H.cols();
  const auto R = visualNoise(rows, sigma);
  auto y = residual_.head(rows);
  prior_ = x_;
  for (int i = 0;; ++i) {
    y = measured - predicted;
    y.noalias() -= H * (prior_.head(columns) - x_.head(columns));
    x_ = prior_;
    if (i == relinearizations) break;
    stepState(H, y, R);
    normalizeQuaternions(false);
    if (!relinearize(H, predicted) || H.cols() != columns || H.rows() != rows) {
      x_ = prior_;
      return false;
    }
  }
  applyResidual(H, y, R, parameters_.useJosephForm);
  normalizeQuaternions(false);
  return true;
}

}  // namespace odometry
