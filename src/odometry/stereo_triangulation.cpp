// Stereo-point fusion. g(a, b, c) = (a/c, b/c, 1/c) is its own inverse, G its Jacobian.
// Pair i, first observation f (record c_f, R_f) with stereo point u_s (inverse depth in camera f)
// and covariance Σ_s; anchor a = the first pair's first observation (c_a, R_a):
//   p_i = g(u_s),  W_i = R_fᵀ p_i + c_f,  q_i = R_a (W_i − c_a),  u_i = g(q_i),
//   T_i = ∂u_i/∂u_s = G(q_i) R_a R_fᵀ G(u_s),  Σ_i = T_i Σ_s T_iᵀ,  Λ_i = Σ_i⁻¹,
//   Λ = Σ Λ_i,  η = Σ Λ_i u_i,  u* = Λ⁻¹ η,  X = R_aᵀ g(u*) + c_a.
// Derivatives along a parameter θ_k (a pair's pose position or quaternion, the anchor's, the time
// shift), with dG the second derivatives of g contracted with the argument's change:
//   dp = G(u_s) du_s,  dW = dR_fᵀ p + R_fᵀ dp + dc_f,  dq = dR_a (W − c_a) + R_a (dW − dc_a),
//   du = G(q) dq,  dT = dG(q) R_a R_fᵀ G(u_s) + G(q) (dR_a R_fᵀ + R_a dR_fᵀ) G(u_s)
//                        + G(q) R_a R_fᵀ dG(u_s),
//   dΣ = dT Σ_s Tᵀ + T Σ_s dTᵀ,  dΛ_i = −Λ_i dΣ Λ_i,
//   dη += dΛ_i u_i + Λ_i du,  dΛ += dΛ_i,
//   du* = Λ⁻¹ (dη − dΛ u*),  dX = R_aᵀ G(u*) du* (+ the anchor's own dc_a and dR_aᵀ g(u*)).
// A pair's position moves c_f, its quaternion R_f (centres are not moved by orientations here);
// the time shift moves u_s by D (g_f; g_s) with D the stored ∂u_s/∂(observations).
#include "odometry/stereo_triangulation.hpp"

#include "codegen/parameters.hpp"
#include "odometry/camera_poses.hpp"
#include "odometry/track_jacobian.hpp"
#include "odometry/track_triangulator.hpp"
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

// A change of one input of one pair's contribution; the others stay, so their terms are left out.
enum class Moved { PAIR_POSITION, ANCHOR_POSITION, PAIR_ORIENTATION, ANCHOR_ORIENTATION, STEREO_POINT };
struct Perturbation {
  Moved moved;
  Eigen::Matrix3d dR = Eigen::Matrix3d::Zero();  // dR_f or dR_a
  Eigen::Vector3d dc = Eigen::Vector3d::Zero();  // dc_f or dc_a
  Eigen::Vector3d dus = Eigen::Vector3d::Zero();
};

// One pair's contribution and what its derivatives need.
struct Contribution {
  const CameraPoseRecord* first;
  const CameraPoseRecord* anchor;
  InverseDepth stereo;  // at u_s
  Eigen::Vector3d world;
  InverseDepth anchored;  // at q_i
  Eigen::Matrix3d relative;  // R_a R_fᵀ
  Eigen::Matrix3d T;
  Eigen::Matrix3d information;  // Λ_i
};

// Adds the derivative of (Λ_i u_i, Λ_i) along `d` to one column of the work matrices.
void addDerivative(const Contribution& c,
                   const Perturbation& d,
                   Eigen::Ref<Eigen::Vector3d> informationVector,
                   Eigen::Ref<Eigen::Matrix3d> informationMatrix) {
  const Eigen::Matrix3d& Rf = c.first->rotation;
  const Eigen::Matrix3d& Ra = c.anchor->rotation;
  const Eigen::Matrix3d& Gs = c.stereo.jacobian;
  const Eigen::Matrix3d& Ga = c.anchored.jacobian;
  Eigen::Vector3d dq;
  switch (d.moved) {
    case Moved::PAIR_POSITION:
      dq = Ra * d.dc;
      break;
    case Moved::ANCHOR_POSITION:
      dq = Ra * -d.dc;
      break;
    case Moved::PAIR_ORIENTATION:
      dq = Ra * (d.dR.transpose() * c.stereo.value);
      break;
    case Moved::ANCHOR_ORIENTATION:
      dq = d.dR * (c.world - c.anchor->centre);
      break;
    case Moved::STEREO_POINT:
      dq = Ra * (Rf.transpose() * (Gs * d.dus));
      break;
  }
  const Eigen::Vector3d du = Ga * dq;
  const Eigen::Matrix3d dGa = contract(c.anchored.secondDerivatives, dq);
  Eigen::Matrix3d dT = dGa * c.relative * Gs;
  if (d.moved == Moved::PAIR_ORIENTATION) dT += Ga * (Ra * d.dR.transpose()) * Gs;
  if (d.moved == Moved::ANCHOR_ORIENTATION) dT += Ga * (d.dR * Rf.transpose()) * Gs;
  if (d.moved == Moved::STEREO_POINT) {
    dT += Ga * c.relative * contract(c.stereo.secondDerivatives, d.dus);
  }
  const Eigen::Matrix3d& covariance = c.first->stereoPointCovariance;
  const Eigen::Matrix3d dTerm = dT * covariance * c.T.transpose();
  const Eigen::Matrix3d dSigma = dTerm + dTerm.transpose();
  const Eigen::Matrix3d dInformation = -c.information * dSigma * c.information;
  informationVector += dInformation * c.anchored.value + c.information * du;
  informationMatrix += dInformation;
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

int triangulateStereo(const TriangulationInput& input,
                      TriangulatedPoint& out,
                      StereoTriangulationWork& work,
                      const Parameters& parameters,
                      DebugVisualizer* visualizer) {
  const std::vector<CameraPoseRecord>& records = *input.cameraPoses;
  const std::vector<Eigen::Vector2d>& velocities = *input.velocities;
  const bool withTimeShift = parameters.odometry.estimateImuCameraTimeShift;
  findPairs(input.observationIndices, work);
  // Without a pair there is no anchor and nothing to fuse.
  if (work.pairs.empty()) return kTriangulationIllConditioned;

  const Eigen::Index pairCount = static_cast<Eigen::Index>(work.pairs.size());
  const Eigen::Index columns = kParametersPerPose * pairCount + 1;
  const Eigen::Index timeColumn = columns - 1;
  Eigen::MatrixXd& vectorDerivatives = work.informationVectorDerivatives;
  Eigen::MatrixXd& matrixDerivatives = work.informationMatrixDerivatives;
  vectorDerivatives.setZero(3, columns);
  matrixDerivatives.setZero(3, 3 * columns);
  auto matrixBlock = [&](Eigen::Index k) { return matrixDerivatives.middleCols<3>(3 * k); };

  const CameraPoseRecord& anchor = records.at(work.pairs[0].first);
  Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
  Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();

  for (Eigen::Index i = 0; i < pairCount; ++i) {
    const auto [firstIndex, secondIndex] = work.pairs[i];
    const CameraPoseRecord& first = records.at(firstIndex);
    if (!first.hasStereoPoint) continue;
    Contribution c{&first, &anchor, inverseDepth(first.stereoPoint), {}, {}, {}, {}, {}};
    if (c.stereo.value.squaredNorm() < kMinSquaredStereoDistance) continue;
    c.world = first.rotation.transpose() * c.stereo.value + first.centre;
    if (visualizer != nullptr) visualizer->addTriangulationStep(c.world.cast<float>());
    c.anchored = inverseDepth(anchor.rotation * (c.world - anchor.centre));
    c.relative = anchor.rotation * first.rotation.transpose();
    c.T = c.anchored.jacobian * anchor.rotation * first.rotation.transpose() * c.stereo.jacobian;
    const Eigen::Matrix3d covariance = c.T * first.stereoPointCovariance * c.T.transpose();
    if (covariance.norm() < kNegligibleNorm) continue;
    c.information = covariance.inverse();
    // A singular propagated covariance has no finite information; the pair cannot be weighed.
    if (!c.information.allFinite()) continue;
    information += c.information;
    informationVector += c.information * c.anchored.value;

    const Eigen::Index pairColumn = kParametersPerPose * i;
    for (int m = 0; m < 3; ++m) {
      Perturbation d{Moved::PAIR_POSITION};
      d.dc = Eigen::Vector3d::Unit(m);
      addDerivative(c, d, vectorDerivatives.col(pairColumn + m), matrixBlock(pairColumn + m));
      Perturbation a{Moved::ANCHOR_POSITION};
      a.dc = Eigen::Vector3d::Unit(m);
      addDerivative(c, a, vectorDerivatives.col(m), matrixBlock(m));
    }
    for (int m = 0; m < 4; ++m) {
      Perturbation d{Moved::PAIR_ORIENTATION};
      d.dR = first.rotationDerivatives[m];
      addDerivative(
          c, d, vectorDerivatives.col(pairColumn + 3 + m), matrixBlock(pairColumn + 3 + m));
      Perturbation a{Moved::ANCHOR_ORIENTATION};
      a.dR = anchor.rotationDerivatives[m];
      addDerivative(c, a, vectorDerivatives.col(3 + m), matrixBlock(3 + m));
    }
    if (withTimeShift) {
      Eigen::Vector4d observationRates;
      observationRates << velocities.at(firstIndex), velocities.at(secondIndex);
      Perturbation d{Moved::STEREO_POINT};
      d.dus = first.stereoPointJacobian * observationRates;
      addDerivative(c, d, vectorDerivatives.col(timeColumn), matrixBlock(timeColumn));
    }
  }
  if (information.norm() < kNegligibleNorm) return kTriangulationIllConditioned;

  const Eigen::Matrix3d covariance = information.inverse();
  const Eigen::Vector3d fused = covariance * informationVector;
  const InverseDepth result = inverseDepth(fused);
  const Eigen::Vector3d point = anchor.rotation.transpose() * result.value + anchor.centre;
  if (!covariance.allFinite() || !point.allFinite()) return kTriangulationIllConditioned;
  out.point = point;
  if (isPointBehindAnyCamera(point, records)) return kTriangulationBehindCamera;

  const std::size_t n = records.size();
  out.positionJacobians.assign(n, Eigen::Matrix3d::Zero());
  out.orientationJacobians.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
  const Eigen::Matrix3d toWorld = anchor.rotation.transpose() * result.jacobian * covariance;
  auto worldDerivative = [&](Eigen::Index k) -> Eigen::Vector3d {
    return toWorld * (vectorDerivatives.col(k) - matrixBlock(k) * fused);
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
      for (int m = 0; m < 4; ++m) {
        orientation.col(m) += anchor.rotationDerivatives[m].transpose() * result.value;
      }
    }
  }
  out.timeShiftJacobian = worldDerivative(timeColumn);
  if (visualizer != nullptr) visualizer->addTriangulatedPoint(point.cast<float>());
  return kTriangulationOk;
}

}  // namespace odometry
