// Track Jacobian. Observation i of pose k_i sees the world point X through the record (c, Rc, D_m,
// t) of its camera:
//   d = X − c,  v = Rc d = (x, y, z),  prediction (x/z, y/z),
//   J = [[1/z, 0, −x/z²], [0, 1/z, −y/z²]]  (∂prediction/∂v).
// Direct terms of the own pose, with c = p − Rcᵀ t moving with p and with q:
//   ∂v/∂p = −Rc,   ∂v/∂q_m = D_m d + Rc D_mᵀ t.
// Chain rule through the triangulation, X = X(p_j, q_j, τ) with P_j = ∂X/∂p_j, Q_j = ∂X/∂q_j,
// s = ∂X/∂τ:   ∂v/∂θ += Rc ∂X/∂θ.
// All chain-rule terms of one row pair are J Rc · Ξ with Ξ the 3 × C matrix that gathers every P_j
// and Q_j into the columns of its pose (and the identity into a hybrid-map point's columns), so
// the rows are one small product instead of a sum over all observations.
// Time shift: the observation moves with its image velocity g_i, so the column is J Rc s − g_i.
#include "odometry/track_jacobian.hpp"

#include "odometry/camera_poses.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>

namespace odometry {

int fillTrackJacobian(const TrackJacobianInput& input,
                      Eigen::MatrixXd& H,
                      Eigen::VectorXd& prediction,
                      const EkfStateLayout& layout) {
  const TriangulatedPoint& triangulated = *input.triangulatedPoint;
  const std::vector<CameraPoseRecord>& records = *input.cameraPoses;
  const std::vector<PoseCamera>& indices = *input.observationIndices;
  const Eigen::Index n = static_cast<Eigen::Index>(records.size());
  QUILLMERE_CHECK(indices.size() >= records.size());
  const bool chainRule = !triangulated.positionJacobians.empty();
  const bool hybrid = input.hybridMapPointIndex > 0;

  Eigen::Index columns = input.stateDimension;
  if (input.trimColumns) {
    columns = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const int trail = indices[i].pose - 1;
      columns = std::max<Eigen::Index>(
          columns, std::max(layout.positionIndex(trail) + 3, layout.orientationIndex(trail) + 4));
    }
    // Hybrid-map points follow the trail, so their columns cover every pose column.
    if (hybrid) columns = input.hybridMapPointIndex + 3;
  }
  H.setZero(2 * n, columns);
  prediction.setZero(2 * n);

  const Eigen::Vector3d& X = triangulated.point;
  if (!X.allFinite()) return kTrackJacobianNotFinite;

  // Ξ: ∂X/∂state over the columns of H.
  Eigen::Matrix<double, 3, Eigen::Dynamic> pointDerivative;
  if (chainRule || hybrid) {
    pointDerivative.setZero(3, columns);
    if (chainRule) {
      QUILLMERE_CHECK(triangulated.positionJacobians.size() >= records.size() &&
                      triangulated.orientationJacobians.size() >= records.size());
      for (Eigen::Index j = 0; j < n; ++j) {
        const int trail = indices[j].pose - 1;
        pointDerivative.middleCols<3>(layout.positionIndex(trail)) +=
            triangulated.positionJacobians[j];
        pointDerivative.middleCols<4>(layout.orientationIndex(trail)) +=
            triangulated.orientationJacobians[j];
      }
    }
    if (hybrid) pointDerivative.middleCols<3>(input.hybridMapPointIndex).diagonal().array() += 1.0;
    if (!pointDerivative.allFinite()) return kTrackJacobianNotFinite;
  }

  const int timeShiftColumn = layout.index(EkfVariable::SFT);
  const bool timeShift =
      chainRule && input.withTimeShift && timeShiftColumn >= 0 && timeShiftColumn < columns;
  if (timeShift) {
    QUILLMERE_CHECK(input.velocities->size() >= records.size());
    if (!triangulated.timeShiftJacobian.allFinite()) return kTrackJacobianNotFinite;
  }

  for (Eigen::Index i = 0; i < n; ++i) {
    const CameraPoseRecord& record = records[i];
    const Eigen::Vector3d d = X - record.centre;
    const Eigen::Vector3d v = record.rotation * d;
    const double z = v.z();
    if (z == 0.0) return kTrackJacobianPointInImagePlane;
    if (z < 0.0) return kTrackJacobianPointBehindCamera;
    const double inverseZ = 1.0 / z;
    prediction.segment<2>(2 * i) = v.head<2>() * inverseZ;

    Eigen::Matrix<double, 2, 3> J;
    J << inverseZ, 0.0, -v.x() * inverseZ * inverseZ, 0.0, inverseZ, -v.y() * inverseZ * inverseZ;
    const Eigen::Matrix<double, 2, 3> JR = J * record.rotation;
    auto rows = H.middleRows<2>(2 * i);
    if (chainRule || hybrid) rows.noalias() = JR * pointDerivative;

    const int trail = indices[i].pose - 1;
    rows.middleCols<3>(layout.positionIndex(trail)) -= JR;
    const int orientation = layout.orientationIndex(trail);
    for (int m = 0; m < 4; ++m) {
      const Eigen::Matrix3d& D = record.rotationDerivatives[m];
      rows.col(orientation + m) +=
          J * (D * d) + JR * (D.transpose() * record.imuToCameraTranslation);
    }
    if (timeShift) {
      rows.col(timeShiftColumn) = JR * triangulated.timeShiftJacobian - (*input.velocities)[i];
    }
  }
  if (!prediction.allFinite()) return kTrackJacobianNotFinite;
  return kTrackJacobianOk;
}

}  // namespace odometry
