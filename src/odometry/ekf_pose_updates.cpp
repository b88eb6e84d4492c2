// Pose measurements of the filter and the rigid move of its state.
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
#include "odometry/ekf_pose_updates.hpp"

#include "codegen/odometry_filter_parameters.hpp"
#include "odometry/ekf_kalman_update.hpp"
#include "odometry/ekf_state.hpp"
#include "odometry/held_pose.hpp"
#include "odometry/pose_measurement.hpp"
#include "odometry/relative_pose_measurement.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace odometry {

namespace {

constexpr int kPoseRows = 7;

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

EkfPoseUpdates::EkfPoseUpdates(EkfState& state, EkfKalmanUpdate& kalman)
    : EkfStateAccess(state), kalman_(kalman) {}

Eigen::Vector4d EkfPoseUpdates::signedQuaternion(const Eigen::Vector4d& measured,
                                                 int stateIndex) const {
  const Eigen::Vector4d current = x_.segment<4>(stateIndex);
  if ((current + measured).squaredNorm() > (current - measured).squaredNorm()) return measured;
  return -measured;
}

void EkfPoseUpdates::positionUpdate(const Eigen::Vector3d& position,
                                    int trailIndex,
                                    double variance) {
  positionCovarianceUpdate(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EkfPoseUpdates::positionCovarianceUpdate(const Eigen::Vector3d& position,
                                              const Eigen::Matrix3d& covariance,
                                              int trailIndex) {
  kalman_.directUpdate(layout_.positionIndex(trailIndex), position, covariance);
  state_.symmetrizeCovariance();
}

void EkfPoseUpdates::zeroAltitudeUpdate(double variance) {
  const int pos = index(EkfVariable::POS);
  auto H = H_.topLeftCorner(1, pos + 3);
  H.setZero();
  H(0, pos + 2) = 1.0;
  auto R = R_.topLeftCorner(1, 1);
  R(0, 0) = variance * noiseScaleSquared_;
  kalman_.update(Eigen::VectorXd::Zero(1), H, R);
  state_.symmetrizeCovariance();
}

void EkfPoseUpdates::orientationUpdate(const Eigen::Vector4d& orientation, double variance) {
  const int ori = index(EkfVariable::ORI);
  kalman_.directUpdate(ori, signedQuaternion(orientation, ori), variance);
  state_.normalizeQuaternions(false);
  state_.symmetrizeCovariance();
}

void EkfPoseUpdates::preparePoseListWork(Eigen::Index m, double variance) {
  reserveWork(H_, m, stateDimension_);
  reserveWork(R_, m, m);
  reserveWork(z_, m);
  H_.topLeftCorner(m, stateDimension_).setZero();
  z_.head(m).setZero();
  R_.topLeftCorner(m, m) = variance * noiseScaleSquared_ * Eigen::MatrixXd::Identity(m, m);
}

void EkfPoseUpdates::poseUpdates(const std::vector<PoseMeasurement>& poses,
                                 bool includeOrientation,
                                 double variance) {
  if (poses.empty()) return;
  const Eigen::Index m = kPoseRows * static_cast<Eigen::Index>(poses.size());
  preparePoseListWork(m, variance);
  auto H = H_.topLeftCorner(m, stateDimension_);
  auto R = R_.topLeftCorner(m, m);
  auto z = z_.head(m);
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
  kalman_.update(z, H, R);
  state_.normalizeQuaternions(false);
  state_.symmetrizeCovariance();
}

void EkfPoseUpdates::relativePoseUpdates(const std::vector<PoseMeasurement>& poses,
                                         bool includeOrientation,
                                         double variance) {
  if (poses.size() < 2) return;
  const Eigen::Index m = kPoseRows * static_cast<Eigen::Index>(poses.size() - 1);
  preparePoseListWork(m, variance);
  auto H = H_.topLeftCorner(m, stateDimension_);
  auto R = R_.topLeftCorner(m, m);
  auto z = z_.head(m);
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
  kalman_.update(z, H, R);
  state_.normalizeQuaternions(false);
  state_.symmetrizeCovariance();
}

void EkfPoseUpdates::relativePoseUpdate(const RelativePoseMeasurement& measurement,
                                        int referenceTrailIndex) {
  QUILLMERE_CHECK(referenceTrailIndex >= 0 && referenceTrailIndex < camPoseCount_);
  const int referencePosition = layout_.positionIndex(referenceTrailIndex);
  const int referenceOrientation = layout_.orientationIndex(referenceTrailIndex);
  Eigen::Matrix<double, 6, 14> jacobian;
  const Eigen::Matrix<double, 6, 1> residual =
      relativePoseResidual(measurement,
                           x_.segment<3>(referencePosition),
                           x_.segment<4>(referenceOrientation),
                           state_.getPosition(),
                           state_.getOrientation(),
                           &jacobian);
  // Trail poses lie after the current pose in the state.
  const Eigen::Index columns = referenceOrientation + 4;
  auto H = H_.topLeftCorner(6, columns);
  H.setZero();
  H.middleCols<3>(referencePosition) = jacobian.leftCols<3>();
  H.middleCols<4>(referenceOrientation) = jacobian.middleCols<4>(3);
  applyRelativePose(residual, jacobian, columns, measurement.covariance);
}

void EkfPoseUpdates::relativePoseUpdate(const RelativePoseMeasurement& measurement,
                                        const HeldPose& reference) {
  Eigen::Matrix<double, 6, 14> jacobian;
  const Eigen::Matrix<double, 6, 1> residual = relativePoseResidual(measurement,
                                                                    reference.position,
                                                                    reference.orientation,
                                                                    state_.getPosition(),
                                                                    state_.getOrientation(),
                                                                    &jacobian);
  const Eigen::Matrix<double, 6, 7> byReference = jacobian.leftCols<7>();
  const Eigen::Index columns = index(EkfVariable::ORI) + 4;
  H_.topLeftCorner(6, columns).setZero();
  applyRelativePose(
      residual,
      jacobian,
      columns,
      measurement.covariance + byReference * reference.covariance * byReference.transpose());
}

void EkfPoseUpdates::applyRelativePose(const Eigen::Matrix<double, 6, 1>& residual,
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
  kalman_.applyResidual(H, y, R, parameters_.useJosephForm);
  state_.normalizeQuaternions(false);
  state_.symmetrizeCovariance();
}

void EkfPoseUpdates::setPose(const Eigen::Vector3d& position,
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
  state_.covarianceChanged();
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

}  // namespace odometry
