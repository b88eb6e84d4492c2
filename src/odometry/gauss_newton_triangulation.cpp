// Gauss-Newton triangulation in inverse depth x = (α, β, ρ) of the anchor camera (observation 0).
// Observation j with record (R_j, c_j, t_j) and measurement z_j:
//   R_j0 = R_j R_0ᵀ,  t_j0 = R_j (c_0 − c_j),  h = R_j0 (α, β, 1)ᵀ + ρ t_j0 (ρ times the point in
//   camera j),  r_j = z_j − (h_x/h_z, h_y/h_z),  B = ∂h/∂x = [R_j0 e_0, R_j0 e_1, t_j0],
//   P(h) = [[1/h_z, 0, −h_x/h_z²], [0, 1/h_z, −h_y/h_z²]],  J_j = ∂r_j/∂x = −P(h) B.
// Step: A = Σ J_jᵀ J_j, b = Σ J_jᵀ r_j, x := x − A⁻¹ b.
//
// Forward-mode derivatives. Along θ_k, with dx = X_θ column k and (dR_j0, dt_j0) the change of the
// relative pose when θ_k belongs to observation j or to observation 0:
//   dh = dR_j0 (α, β, 1)ᵀ + R_j0 (dα, dβ, 0)ᵀ + dρ t_j0 + ρ dt_j0 = B dx + dh_pose,
//   dB = [dR_j0 e_0, dR_j0 e_1, dt_j0],  dr = −P dh (+ v_j for the time shift),
//   dJ = −dP[dh] B − P dB,  dP[dh] = [[−dh_z/h_z², 0, −dh_x/h_z² + 2 h_x dh_z/h_z³], [0, …]],
//   db_k = Σ dJᵀ r + Jᵀ dr,  dA_k = Σ dJᵀ J + Jᵀ dJ,
//   X_θ col k := X_θ col k − A⁻¹ (db_k − dA_k δ),  δ = A⁻¹ b.
// Pose terms, with c = p − Rᵀ t: position e: dR = 0, dc = e; quaternion m: dR = ∂R/∂q_m,
// dc = −∂R/∂q_mᵀ t; then dR_j0 = dR_j R_0ᵀ + R_j dR_0ᵀ, dt_j0 = dR_j (c_0 − c_j) + R_j (dc_0 −
// dc_j). Observation 0's parameters act through both R_0 and R_j (for j = 0 both, which cancels in
// t_00).
//
// Everything is linear in (dx, pose change), so the dx part of all 7n + 1 columns is one 3×3 map
// per observation, summed over the observations and applied to X_θ once: an iteration costs O(n)
// instead of visiting every column for every observation.
//
// Start: x = g(P₀) with P₀ from the two-ray triangulation and ∂x/∂θ = G(P₀) K (K holds the centres
// fixed against the orientations). End: W = R_0ᵀ g(x) + c_0, dW = R_0ᵀ G(x) dx + dc_0/dp_0
// + dR_0ᵀ g(x) (the centre's dependence on q_0 is left out).
#include "odometry/gauss_newton_triangulation.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "odometry/camera_poses.hpp"
#include "odometry/observation_triangulation.hpp"
#include "odometry/track_jacobian.hpp"
#include "odometry/triangulation_input.hpp"
#include "tracker/debug_visualizer.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Cholesky>

#include <array>
#include <cmath>
#include <vector>

namespace odometry {

namespace {

constexpr int kParametersPerPose = 7;
// Cost before the first iteration, so the first iteration never counts as converged.
constexpr double kStartCost = 1e10;
// A change of the sum of squared residuals (normalized units²) below this is convergence: it is
// ~1e-10 in RMS, far below any image noise, and noise-free observations reach a zero cost where
// the relative change is undefined.
constexpr double kResidualChangeFloor = 1e-20;

using Matrix23 = Eigen::Matrix<double, 2, 3>;

Eigen::Vector3d inverseDepth(const Eigen::Vector3d& point, Eigen::Matrix3d& jacobian) {
  return util::inverseDepthTransform(point, jacobian);
}

// One observation's terms at the current estimate.
struct Terms {
  Eigen::Matrix3d B;  // ∂h/∂x
  Eigen::Vector3d h;
  Matrix23 P;  // ∂(h_x/h_z, h_y/h_z)/∂h
  Matrix23 J;  // ∂r/∂x
  Eigen::Vector2d r;
};

Matrix23 projectionChange(const Eigen::Vector3d& h, const Eigen::Vector3d& dh) {
  const double iz = 1.0 / h.z();
  const double iz2 = iz * iz;
  const double iz3 = iz2 * iz;
  Matrix23 dP;
  dP << -dh.z() * iz2, 0.0, -dh.x() * iz2 + 2.0 * h.x() * dh.z() * iz3, 0.0, -dh.z() * iz2,
      -dh.y() * iz2 + 2.0 * h.y() * dh.z() * iz3;
  return dP;
}

// Adds the change of (b, A) along a change (dh, dB) of h and B with the estimate held.
void addChange(const Terms& t,
               const Eigen::Vector3d& dh,
               const Eigen::Matrix3d& dB,
               Eigen::Ref<Eigen::Vector3d> db,
               Eigen::Ref<Eigen::Matrix3d> dA) {
  const Eigen::Vector2d dr = -t.P * dh;
  const Matrix23 dJ = -projectionChange(t.h, dh) * t.B - t.P * dB;
  db += dJ.transpose() * t.r + t.J.transpose() * dr;
  const Eigen::Matrix3d product = dJ.transpose() * t.J;
  dA += product + product.transpose();
}

// The change of (b, A) along a change of the relative pose (R_j0, t_j0).
void addPoseChange(const Terms& t,
                   const Eigen::Vector3d& x,
                   const Eigen::Matrix3d& dRj0,
                   const Eigen::Vector3d& dtj0,
                   Eigen::Ref<Eigen::Vector3d> db,
                   Eigen::Ref<Eigen::Matrix3d> dA) {
  const Eigen::Vector3d dh = dRj0 * Eigen::Vector3d(x.x(), x.y(), 1.0) + x.z() * dtj0;
  Eigen::Matrix3d dB;
  dB << dRj0.leftCols<2>(), dtj0;
  addChange(t, dh, dB, db, dA);
}

// The change of (b, A) along a shift of observation j's camera centre that changes t_j0 by
// `dtj0` and leaves R_j0: addPoseChange's arithmetic without its products with the zero dR_j0.
// The same shift of the anchor's centre changes t_j0 by -dtj0, and (b, A) by the exact opposite.
void centreChange(const Terms& t,
                  const Eigen::Vector3d& x,
                  const Eigen::Vector3d& dtj0,
                  Eigen::Vector3d& db,
                  Eigen::Matrix3d& dA) {
  // The zero rotation term of addPoseChange's dh adds +0.
  const Eigen::Vector3d dh = (x.z() * dtj0).array() + 0.0;
  const Eigen::Vector2d dr = -t.P * dh;
  Matrix23 dJ = -projectionChange(t.h, dh) * t.B;
  dJ.col(2) -= t.P * dtj0;
  db = dJ.transpose() * t.r + t.J.transpose() * dr;
  const Eigen::Matrix3d product = dJ.transpose() * t.J;
  dA = product + product.transpose();
}

using StridedBlocks = Eigen::Map<Eigen::Matrix<double, 3, Eigen::Dynamic>, 0, Eigen::OuterStride<>>;

// Column c of every 3×3 block of D_A, as one 3 × `columns` matrix.
StridedBlocks blockColumns(Eigen::MatrixXd& normalDerivatives, int c, Eigen::Index columns) {
  return StridedBlocks(normalDerivatives.data() + 3 * c, 3, columns, Eigen::OuterStride<>(9));
}

}  // namespace

GaussNewtonWork::GaussNewtonWork(int cameraTrailLength) {
  const Eigen::Index columns = 2 * kParametersPerPose * (cameraTrailLength + 1) + 1;
  rhsDerivatives.setZero(3, columns);
  normalDerivatives.setZero(3, 3 * columns);
  pointDerivatives.setZero(3, columns);
  stepDerivatives.setZero(3, columns);
}

int triangulateGaussNewton(const TriangulationInput& input,
                           TriangulatedPoint& out,
                           GaussNewtonWork& work,
                           const OdometryTriangulationParameters& parameters,
                           DebugVisualizer* visualizer) {
  const auto& p = parameters;
  const std::vector<CameraPoseRecord>& records = *input.cameraPoses;
  const std::vector<Eigen::Vector2d>& observations = *input.observations;
  const std::vector<Eigen::Vector2d>& velocities = *input.velocities;
  const std::size_t n = records.size();
  const bool jacobian = input.computeJacobian;
  const bool timeShift = jacobian && input.withTimeShift;

  // The other end of the start pair: with the stereo layout the last first-camera observation.
  const std::size_t m = input.layout == 1 ? n / 2 - 1 : n - 1;
  const CameraPoseRecord& anchor = records.at(0);
  const ObservationPair pair{&anchor,
                             &records.at(m),
                             &observations.at(0),
                             &observations.at(m),
                             &velocities.at(0),
                             &velocities.at(m),
                             input.computeJacobian,
                             input.withTimeShift};
  Eigen::Matrix<double, 3, 15> start;
  const Eigen::Vector3d startPoint = triangulateFromObservations(pair, start.data());
  out.point = startPoint;
  Eigen::Matrix3d G;
  Eigen::Vector3d x = inverseDepth(startPoint, G);
  const Eigen::Matrix3d toWorld = anchor.rotation.transpose();
  auto worldPoint = [&](const Eigen::Vector3d& estimate) -> Eigen::Vector3d {
    Eigen::Matrix3d unused;
    return toWorld * inverseDepth(estimate, unused) + anchor.centre;
  };
  if (visualizer != nullptr) visualizer->addTriangulationStep(worldPoint(x).cast<float>());

  const Eigen::Index columns = kParametersPerPose * static_cast<Eigen::Index>(n) + 1;
  const Eigen::Index timeColumn = columns - 1;
  if (jacobian && work.rhsDerivatives.cols() < columns) {
    work.rhsDerivatives.resize(3, columns);
    work.normalDerivatives.resize(3, 3 * columns);
    work.pointDerivatives.resize(3, columns);
    work.stepDerivatives.resize(3, columns);
  }
  auto X = work.pointDerivatives.leftCols(jacobian ? columns : 0);
  if (jacobian) {
    out.positionJacobians.clear();
    out.orientationJacobians.clear();
    X.setZero();
    X.leftCols<7>() = G * start.leftCols<7>();
    X.middleCols<7>(kParametersPerPose * static_cast<Eigen::Index>(m)) = G * start.middleCols<7>(7);
    X.col(timeColumn) = G * start.col(14);
    if (work.orientationChanges.size() < n) work.orientationChanges.resize(n);
    const std::array<Eigen::Matrix3d, 4>& dR0 = anchor.rotationDerivatives;
    for (std::size_t j = 0; j < n; ++j) {
      const CameraPoseRecord& record = records[j];
      const Eigen::Vector3d baseline = anchor.centre - record.centre;
      GaussNewtonWork::OrientationChanges& changes = work.orientationChanges[j];
      for (int q = 0; q < 4; ++q) {
        const Eigen::Matrix3d& dRj = record.rotationDerivatives[q];
        const Eigen::Vector3d dcj = -dRj.transpose() * record.imuToCameraTranslation;
        changes.rotation[q] = dRj * toWorld;
        changes.translation[q] = dRj * baseline - record.rotation * dcj;
        const Eigen::Vector3d dc0 = -dR0[q].transpose() * anchor.imuToCameraTranslation;
        changes.rotation[4 + q] = record.rotation * dR0[q].transpose();
        changes.translation[4 + q] = record.rotation * dc0;
      }
    }
  }
  const unsigned maxIterations = p.triangulationGaussNewtonIterations;
  if (maxIterations == 0) return kTriangulationNoConvergence;

  const double costScale = 0.5 / (p.triangulationConvergenceR * p.triangulationConvergenceR);
  double previousCost = kStartCost;
  Eigen::LDLT<Eigen::Matrix3d> factorization;
  for (unsigned iteration = 0;;) {
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    double S = 0.0;
    // The dx-linear part of the derivatives: db_k += linearRhs dx_k, dA_k += Σ_l dx_lk linearA[l].
    Eigen::Matrix3d linearRhs = Eigen::Matrix3d::Zero();
    std::array<Eigen::Matrix3d, 3> linearA = {
        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    auto Db = work.rhsDerivatives.leftCols(columns);
    if (jacobian) {
      Db.setZero();
      work.normalDerivatives.leftCols(3 * columns).setZero();
    }
    auto DA = [&](Eigen::Index k) { return work.normalDerivatives.middleCols<3>(3 * k); };

    for (std::size_t j = 0; j < n; ++j) {
      const CameraPoseRecord& record = records[j];
      const Eigen::Matrix3d Rj0 = record.rotation * toWorld;
      const Eigen::Vector3d baseline = anchor.centre - record.centre;
      const Eigen::Vector3d tj0 = record.rotation * baseline;
      Terms t;
      t.B << Rj0.leftCols<2>(), tj0;
      t.h = Rj0 * Eigen::Vector3d(x.x(), x.y(), 1.0) + x.z() * tj0;
      const double iz = 1.0 / t.h.z();
      t.P << iz, 0.0, -t.h.x() * iz * iz, 0.0, iz, -t.h.y() * iz * iz;
      t.J = -t.P * t.B;
      t.r = observations.at(j) - t.h.head<2>() * iz;
      S += t.r.squaredNorm();
      A += t.J.transpose() * t.J;
      b += t.J.transpose() * t.r;
      if (!jacobian) continue;

      for (int l = 0; l < 3; ++l) {
        const Eigen::Vector3d dh = t.B.col(l);
        const Matrix23 dJ = -projectionChange(t.h, dh) * t.B;
        linearRhs.col(l) += dJ.transpose() * t.r + t.J.transpose() * t.J.col(l);
        const Eigen::Matrix3d product = dJ.transpose() * t.J;
        linearA[l] += product + product.transpose();
      }
      const Eigen::Index own = kParametersPerPose * static_cast<Eigen::Index>(j);
      for (int e = 0; e < 3; ++e) {
        Eigen::Vector3d db;
        Eigen::Matrix3d dA;
        centreChange(t, x, -record.rotation.col(e), db, dA);
        Db.col(own + e) += db;
        DA(own + e) += dA;
        Db.col(e) -= db;
        DA(e) -= dA;
      }
      const GaussNewtonWork::OrientationChanges& changes = work.orientationChanges[j];
      for (int q = 0; q < 4; ++q) {
        addPoseChange(t,
                      x,
                      changes.rotation[q],
                      changes.translation[q],
                      Db.col(own + 3 + q),
                      DA(own + 3 + q));
        addPoseChange(
            t, x, changes.rotation[4 + q], changes.translation[4 + q], Db.col(3 + q), DA(3 + q));
      }
      // The observation itself moves with the time shift along its image velocity.
      if (timeShift) Db.col(timeColumn) += t.J.transpose() * velocities.at(j);
    }

    if (jacobian) {
      Db.noalias() += linearRhs * X;
      for (int c = 0; c < 3; ++c) {
        Eigen::Matrix3d map;
        for (int l = 0; l < 3; ++l) map.col(l) = linearA[l].col(c);
        blockColumns(work.normalDerivatives, c, columns).noalias() += map * X;
      }
    }

    factorization.compute(A);
    const Eigen::Vector3d delta = factorization.solve(b);
    x -= delta;
    if (visualizer != nullptr) visualizer->addTriangulationStep(worldPoint(x).cast<float>());
    if (jacobian) {
      auto change = work.stepDerivatives.leftCols(columns);
      change = Db;
      for (int c = 0; c < 3; ++c) {
        change -= delta(c) * blockColumns(work.normalDerivatives, c, columns);
      }
      change = factorization.solve(change);
      X -= change;
    }

    const double cost = costScale * S;
    const bool converged =
        std::abs((cost - previousCost) / cost) < p.triangulationConvergenceThreshold ||
        std::abs(cost - previousCost) < kResidualChangeFloor * costScale;
    if (converged) break;
    if (++iteration >= maxIterations) return kTriangulationNoConvergence;
    previousCost = cost;
  }

  // A non-finite condition estimate or estimate is no better than an ill-conditioned one.
  if (!(factorization.rcond() >= p.triangulationRcondThreshold) || !x.allFinite()) {
    return kTriangulationIllConditioned;
  }
  const Eigen::Vector3d cameraPoint = inverseDepth(x, G);
  const Eigen::Vector3d point = toWorld * cameraPoint + anchor.centre;
  if (!point.allFinite()) return kTriangulationIllConditioned;
  out.point = point;
  if (point == anchor.centre) return kTriangulationAtAnchorCentre;

  if (jacobian) {
    X = (toWorld * G * X).eval();
    X.leftCols<3>() += Eigen::Matrix3d::Identity();
    for (int q = 0; q < 4; ++q) {
      X.col(3 + q) += anchor.rotationDerivatives[q].transpose() * cameraPoint;
    }
    for (std::size_t j = 0; j < n; ++j) {
      const Eigen::Index own = kParametersPerPose * static_cast<Eigen::Index>(j);
      out.positionJacobians.emplace_back(X.middleCols<3>(own));
      out.orientationJacobians.emplace_back(X.middleCols<4>(own + 3));
    }
    out.timeShiftJacobian = X.col(timeColumn);
  }
  if (isPointBehindAnyCamera(point, records)) return kTriangulationBehindCamera;
  if (visualizer != nullptr) visualizer->addTriangulatedPoint(point.cast<float>());
  return kTriangulationOk;
}

}  // namespace odometry
