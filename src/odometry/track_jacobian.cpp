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

#include "odometry/camera_pose_record.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/ekf_state_layout.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>

namespace odometry {

int fillTrackJacobian(const TrackJacobianInput& input,
                      Eigen::MatrixXd& H,
                      Eigen::VectorXd& prediction,
                      const EkfStateLayout& layout,
                      FactoredJacobian* factors) {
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
  if (factors != nullptr) {
    factors->positionColumns.clear();
    factors->orientationColumns.clear();
    factors->positionBlocks.resize(2 * n, 3);
    factors->orientationBlocks.resize(2 * n, 4);
    factors->sharedColumn = -1;
    factors->pointRows.resize(0, 3);
    factors->pointFirst = 0;
    factors->pointCount = 0;
  }

  const Eigen::Vector3d& X = triangulated.point;
  if (!X.allFinite()) return kTrackJacobianNotFinite;

  // Ξ: ∂X/∂state over the columns of H, nonzero in [first, last).
  Eigen::Matrix<double, 3, Eigen::Dynamic> ownPointDerivative;
  Eigen::Matrix<double, 3, Eigen::Dynamic>& pointDerivative =
      factors != nullptr ? factors->pointDerivative : ownPointDerivative;
  Eigen::Index first = columns;
  Eigen::Index last = 0;
  if (chainRule || hybrid) {
    pointDerivative.setZero(3, columns);
    if (chainRule) {
      QUILLMERE_CHECK(triangulated.positionJacobians.size() >= records.size() &&
                      triangulated.orientationJacobians.size() >= records.size());
      for (Eigen::Index j = 0; j < n; ++j) {
        const int trail = indices[j].pose - 1;
        const Eigen::Index position = layout.positionIndex(trail);
        const Eigen::Index orientation = layout.orientationIndex(trail);
        pointDerivative.middleCols<3>(position) += triangulated.positionJacobians[j];
        pointDerivative.middleCols<4>(orientation) += triangulated.orientationJacobians[j];
        first = std::min({first, position, orientation});
        last = std::max({last, position + 3, orientation + 4});
      }
    }
    if (hybrid) {
      pointDerivative.middleCols<3>(input.hybridMapPointIndex).diagonal().array() += 1.0;
      first = std::min<Eigen::Index>(first, input.hybridMapPointIndex);
      last = std::max<Eigen::Index>(last, input.hybridMapPointIndex + 3);
    }
    if (!pointDerivative.allFinite()) return kTrackJacobianNotFinite;
    if (factors != nullptr) {
      factors->pointRows.resize(2 * n, 3);
      factors->pointFirst = first;
      factors->pointCount = last - first;
    }
  }

  const int timeShiftColumn = layout.index(EkfVariable::SFT);
  const bool timeShift =
      chainRule && input.withTimeShift && timeShiftColumn >= 0 && timeShiftColumn < columns;
  if (timeShift) {
    QUILLMERE_CHECK(input.velocities->size() >= records.size());
    if (!triangulated.timeShiftJacobian.allFinite()) return kTrackJacobianNotFinite;
    if (factors != nullptr) {
      factors->sharedColumn = timeShiftColumn;
      factors->sharedValues.resize(2 * n);
    }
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
    const int position = layout.positionIndex(trail);
    const int orientation = layout.orientationIndex(trail);
    Eigen::Matrix<double, 2, 4> orientationBlock;
    for (int m = 0; m < 4; ++m) {
      const Eigen::Matrix3d& D = record.rotationDerivatives[m];
      orientationBlock.col(m) = J * (D * d) + JR * (D.transpose() * record.imuToCameraTranslation);
    }
    rows.middleCols<3>(position) -= JR;
    rows.middleCols<4>(orientation) += orientationBlock;
    Eigen::Vector2d timeShiftValues = Eigen::Vector2d::Zero();
    if (timeShift) {
      timeShiftValues = JR * triangulated.timeShiftJacobian - (*input.velocities)[i];
      rows.col(timeShiftColumn) = timeShiftValues;
    }
    if (factors != nullptr) {
      factors->positionColumns.push_back(position);
      factors->orientationColumns.push_back(orientation);
      factors->positionBlocks.middleRows<2>(2 * i) = -JR;
      factors->orientationBlocks.middleRows<2>(2 * i) = orientationBlock;
      if (timeShift) factors->sharedValues.segment<2>(2 * i) = timeShiftValues;
      if (chainRule || hybrid) factors->pointRows.middleRows<2>(2 * i) = JR;
    }
  }
  if (!prediction.allFinite()) return kTrackJacobianNotFinite;
  return kTrackJacobianOk;
}

}  // namespace odometry
