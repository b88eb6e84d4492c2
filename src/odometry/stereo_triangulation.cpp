// Stereo-point fusion. g(a, b, c) = (a/c, b/c, 1/c) is its own inverse, G its Jacobian.
// Pair i, first observation f (record c_f, R_f) with stereo point u_s (inverse depth in camera f)
// and covariance Σ_s; anchor a = the first pair's first observation (c_a, R_a):
//   p_i = g(u_s),  W_i = R_fᵀ p_i + c_f,  q_i = R_a (W_i − c_a),  u_i = g(q_i),
//   T_i = ∂u_i/∂u_s = G(q_i) R_a R_fᵀ G(u_s),  Σ_i = T_i Σ_s T_iᵀ,  Λ_i = Σ_i⁻¹,
//   Λ = Σ Λ_i,  η = Σ Λ_i u_i,  u* = Λ⁻¹ η,  X = R_aᵀ g(u*) + c_a.
// Derivatives along a parameter θ_k (a pair's pose position or quaternion, the anchor's, the time
// shift), with dG the second derivatives of g contracted with the argument's change:
//   dp = G(u_s) du_s,  dW = dR_fᵀ p + R_fᵀ dp + dc_f,  dq = dR_a (W − c_a) + R_a (dW − dc_a),
//   du = G(q) dq,  dT = dG(q) N + E,  N = R_a R_fᵀ G(u_s),
//   E = G(q) (dR_a R_fᵀ + R_a dR_fᵀ) G(u_s) + G(q) R_a R_fᵀ dG(u_s),
//   dΣ = dT V + Vᵀ dTᵀ,  V = Σ_s Tᵀ,  dΛ_i = −Λ_i dΣ Λ_i,
//   du* = Λ⁻¹ Σ_i (dΛ_i (u_i − u*) + Λ_i du),  dX = R_aᵀ G(u*) du* (+ the anchor's own dc_a and
//   dR_aᵀ g(u*)).
// With e = Λ_i (u_i − u*) and w = V e, pair i's share of Λ du* is
//   r = Λ_i (du − dT w − Vᵀ dTᵀ e) = A dq − Λ_i (E w + Vᵀ Eᵀ e),
//   A = Λ_i (G(q) − Z − Vᵀ Nᵀ Y),  Z = [H_k N w]_k,  Y = [H_kᵀ e]_k,
// H_k the second derivatives of g at q (dG(q) = Σ_k H_k dq_k): linear in dq, so each parameter
// costs a few matrix-vector products once u* is known, which takes a first pass over the pairs.
// A pair's position moves c_f; its quaternion moves R_f and, the camera turning about the IMU,
// c_f by dc_f = −dR_fᵀ t_f (c = p − Rᵀ t); the anchor's likewise. The time shift moves u_s by
// D (g_f; g_s) with D the stored ∂u_s/∂(observations).
#include "odometry/stereo_triangulation.hpp"

#include "odometry/camera_poses.hpp"
#include "odometry/track_jacobian.hpp"
#include "odometry/triangulation_input.hpp"
#include "tracker/debug_visualizer.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>

namespace odometry {

namespace {

// Squared distance (m²) under which a stereo point is too close to its camera to be trusted.
constexpr double kMinSquaredStereoDistance = 1e-5;
// Frobenius norm under which a covariance or the summed information carries nothing.
constexpr double kNegligibleNorm = 1e-10;
constexpr int kParametersPerPose = 7;

struct InverseDepth {
  Eigen::Vector3d value;
  Eigen::Matrix3d jacobian;
  std::array<Eigen::Matrix3d, 3> secondDerivatives;
};

InverseDepth inverseDepth(const Eigen::Vector3d& point) {
  InverseDepth result;
  result.value = util::inverseDepthTransform(point, result.jacobian, &result.secondDerivatives);
  return result;
}

Eigen::Matrix3d contract(const std::array<Eigen::Matrix3d, 3>& secondDerivatives,
                         const Eigen::Vector3d& change) {
  return secondDerivatives[0] * change.x() + secondDerivatives[1] * change.y() +
         secondDerivatives[2] * change.z();
}

void findPairs(const std::vector<PoseCamera>& indices, StereoTriangulationWork& work) {
  work.pairs.clear();
  work.pairedPoses.clear();
  for (std::size_t i = 0; i + 1 < indices.size(); ++i) {
    const int pose = indices[i].pose;
    if (std::find(work.pairedPoses.begin(), work.pairedPoses.end(), pose) !=
        work.pairedPoses.end()) {
      continue;
    }
    for (std::size_t k = i + 1; k < indices.size(); ++k) {
      if (indices[k].pose != pose) continue;
      work.pairs.emplace_back(i, k);
      work.pairedPoses.push_back(pose);
      break;
    }
  }
}

}  // namespace

// One usable pair's contribution and what its derivatives need.
struct StereoPairContribution {
  Eigen::Index pair;    // index into the work's pairs
  InverseDepth stereo;  // at u_s
  Eigen::Vector3d world;
  InverseDepth anchored;     // at q_i
  Eigen::Matrix3d relative;  // R_a R_fᵀ
  Eigen::Matrix3d T;
  Eigen::Matrix3d information;  // Λ_i
};

StereoTriangulationWork::StereoTriangulationWork() = default;
StereoTriangulationWork::~StereoTriangulationWork() = default;

namespace {

// Pair contribution of `first` in the anchor's coordinates; false when the pair has no usable
// stereo point.
bool makeContribution(const CameraPoseRecord& first,
                      const CameraPoseRecord& anchor,
                      StereoPairContribution& c,
                      DebugVisualizer* visualizer) {
  if (!first.hasStereoPoint) return false;
  c.stereo = inverseDepth(first.stereoPoint);
  if (c.stereo.value.squaredNorm() < kMinSquaredStereoDistance) return false;
  c.world = first.rotation.transpose() * c.stereo.value + first.centre;
  if (visualizer != nullptr) visualizer->addTriangulationStep(c.world.cast<float>());
  c.anchored = inverseDepth(anchor.rotation * (c.world - anchor.centre));
  c.relative = anchor.rotation * first.rotation.transpose();
  c.T = c.anchored.jacobian * anchor.rotation * first.rotation.transpose() * c.stereo.jacobian;
  const Eigen::Matrix3d covariance = c.T * first.stereoPointCovariance * c.T.transpose();
  if (covariance.norm() < kNegligibleNorm) return false;
  c.information = covariance.inverse();
  // A singular propagated covariance has no finite information; the pair cannot be weighed.
  return c.information.allFinite();
}

}  // namespace

int triangulateStereo(const TriangulationInput& input,
                      TriangulatedPoint& out,
                      StereoTriangulationWork& work,
                      bool withTimeShift,
                      DebugVisualizer* visualizer) {
  const std::vector<CameraPoseRecord>& records = *input.cameraPoses;
  const std::vector<Eigen::Vector2d>& velocities = *input.velocities;
  findPairs(input.observationIndices, work);
  // Without a pair there is no anchor and nothing to fuse.
  if (work.pairs.empty()) return kTriangulationIllConditioned;

  const Eigen::Index pairCount = static_cast<Eigen::Index>(work.pairs.size());
  const CameraPoseRecord& anchor = records.at(work.pairs[0].first);
  Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
  Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();
  work.contributions.resize(static_cast<std::size_t>(pairCount));
  std::size_t usable = 0;
  for (Eigen::Index i = 0; i < pairCount; ++i) {
    StereoPairContribution& c = work.contributions[usable];
    if (!makeContribution(records.at(work.pairs[i].first), anchor, c, visualizer)) continue;
    c.pair = i;
    information += c.information;
    informationVector += c.information * c.anchored.value;
    ++usable;
  }
  if (information.norm() < kNegligibleNorm) return kTriangulationIllConditioned;

  const Eigen::Matrix3d covariance = information.inverse();
  const Eigen::Vector3d fused = covariance * informationVector;
  const InverseDepth result = inverseDepth(fused);
  const Eigen::Vector3d point = anchor.rotation.transpose() * result.value + anchor.centre;
  if (!covariance.allFinite() || !point.allFinite()) return kTriangulationIllConditioned;
  out.point = point;
  if (isPointBehindAnyCamera(point, records)) return kTriangulationBehindCamera;

  // Λ du* per parameter: seven columns per pair (the first pair's are the anchor's) and the time
  // shift.
  const Eigen::Index columns = kParametersPerPose * pairCount + 1;
  const Eigen::Index timeColumn = columns - 1;
  // Grown, never shrunk: tracks of different lengths do not reallocate.
  if (work.fusedDerivatives.cols() < columns) work.fusedDerivatives.resize(3, columns);
  auto responses = work.fusedDerivatives.leftCols(columns);
  responses.setZero();
  const Eigen::Matrix3d& Ra = anchor.rotation;
  for (std::size_t k = 0; k < usable; ++k) {
    const StereoPairContribution& c = work.contributions[k];
    const Eigen::Index i = c.pair;
    const auto [firstIndex, secondIndex] = work.pairs[i];
    const CameraPoseRecord& first = records.at(firstIndex);
    const Eigen::Matrix3d& Rf = first.rotation;
    const Eigen::Matrix3d& Ga = c.anchored.jacobian;
    const Eigen::Matrix3d& Gs = c.stereo.jacobian;
    const Eigen::Matrix3d& L = c.information;
    const Eigen::Vector3d e = L * (c.anchored.value - fused);
    const Eigen::Matrix3d V = first.stereoPointCovariance * c.T.transpose();
    const Eigen::Vector3d w = V * e;
    const Eigen::Matrix3d N = c.relative * Gs;
    const Eigen::Vector3d z = N * w;
    Eigen::Matrix3d Z;
    Eigen::Matrix3d Y;
    for (int j = 0; j < 3; ++j) {
      Z.col(j) = c.anchored.secondDerivatives[j] * z;
      Y.col(j) = c.anchored.secondDerivatives[j].transpose() * e;
    }
    const Eigen::Matrix3d A = L * (Ga - Z - V.transpose() * (N.transpose() * Y));
    // The share of a parameter that moves q by dq and adds E to dT.
    auto response = [&](const Eigen::Vector3d& dq, const Eigen::Matrix3d& E) -> Eigen::Vector3d {
      return A * dq - L * (E * w + V.transpose() * (E.transpose() * e));
    };

    const Eigen::Index pairColumn = kParametersPerPose * i;
    // The pair's position moves q by R_a dc_f, the anchor's by −R_a dc_a.
    const Eigen::Matrix3d byPosition = A * Ra;
    responses.middleCols<3>(pairColumn) += byPosition;
    responses.leftCols<3>() -= byPosition;
    // A quaternion turns its camera about the IMU: R by dR and the centre by dc = −dRᵀ t.
    const Eigen::Vector3d fromFirstImu = c.stereo.value - first.imuToCameraTranslation;
    const Eigen::Vector3d fromAnchor = c.world - anchor.centre;
    for (int m = 0; m < 4; ++m) {
      const Eigen::Matrix3d& dRf = first.rotationDerivatives[m];
      responses.col(pairColumn + 3 + m) +=
          response(Ra * (dRf.transpose() * fromFirstImu), Ga * (Ra * dRf.transpose()) * Gs);
      const Eigen::Matrix3d& dRa = anchor.rotationDerivatives[m];
      responses.col(3 + m) +=
          response(dRa * fromAnchor + Ra * (dRa.transpose() * anchor.imuToCameraTranslation),
                   Ga * (dRa * Rf.transpose()) * Gs);
    }
    if (withTimeShift) {
      Eigen::Vector4d observationRates;
      observationRates << velocities.at(firstIndex), velocities.at(secondIndex);
      const Eigen::Vector3d dus = first.stereoPointJacobian * observationRates;
      responses.col(timeColumn) +=
          response(N * dus, Ga * c.relative * contract(c.stereo.secondDerivatives, dus));
    }
  }

  const std::size_t n = records.size();
  out.positionJacobians.assign(n, Eigen::Matrix3d::Zero());
  out.orientationJacobians.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
  const Eigen::Matrix3d toWorld = anchor.rotation.transpose() * result.jacobian * covariance;
  auto worldDerivative = [&](Eigen::Index k) -> Eigen::Vector3d {
    return toWorld * responses.col(k);
  };
  for (Eigen::Index i = 0; i < pairCount; ++i) {
    const std::size_t firstIndex = work.pairs[i].first;
    Eigen::Matrix3d& position = out.positionJacobians[firstIndex];
    Eigen::Matrix<double, 3, 4>& orientation = out.orientationJacobians[firstIndex];
    const Eigen::Index pairColumn = kParametersPerPose * i;
    for (int m = 0; m < 3; ++m) position.col(m) = worldDerivative(pairColumn + m);
    for (int m = 0; m < 4; ++m) orientation.col(m) = worldDerivative(pairColumn + 3 + m);
    if (i == 0) {
      position += Eigen::Matrix3d::Identity();
      const Eigen::Vector3d fromAnchorImu = result.value - anchor.imuToCameraTranslation;
      for (int m = 0; m < 4; ++m) {
        orientation.col(m) += anchor.rotationDerivatives[m].transpose() * fromAnchorImu;
      }
    }
  }
  out.timeShiftJacobian = worldDerivative(timeColumn);
  if (visualizer != nullptr) visualizer->addTriangulatedPoint(point.cast<float>());
  return kTriangulationOk;
}

}  // namespace odometry
