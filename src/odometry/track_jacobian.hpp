#pragma once

#include <Eigen/Core>

#include <vector>

namespace odometry {

struct CameraPoseRecord;
struct EkfStateLayout;
struct FactoredJacobian;
struct PoseCamera;

// A track's point as a triangulation places it, with its derivatives: the point moves with the
// poses that observe it, and the track Jacobian adds that motion by the chain rule.
struct TriangulatedPoint {
  Eigen::Vector3d point = Eigen::Vector3d::Zero();  // world coordinates
  // Per observation of the observation list, in order: ∂X/∂p of the position and ∂X/∂q of the
  // orientation quaternion (w, x, y, z) of the observing pose. Empty when no derivatives were
  // asked for; then only the direct terms enter the Jacobian.
  std::vector<Eigen::Matrix3d> positionJacobians;
  std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
  // ∂X/∂τ, τ the filter's IMU-to-camera time shift.
  Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

// The arguments of one track Jacobian; the pointees are the caller's and only read. The lists are
// in the order of `observationIndices`; N, the observation count, is the length of `cameraPoses`.
struct TrackJacobianInput {
  const TriangulatedPoint* triangulatedPoint = nullptr;
  // Image velocity per observation (normalized coordinates per second); read only for the
  // time-shift column.
  const std::vector<Eigen::Vector2d>* velocities = nullptr;
  const std::vector<CameraPoseRecord>* cameraPoses = nullptr;
  const std::vector<PoseCamera>* observationIndices = nullptr;
  int stateDimension = 0;  // the column count unless `trimColumns`
  // Only as many columns as the observed poses (or the hybrid-map point) need: the filter updates
  // a leading block of its state.
  bool trimColumns = false;
  // State index of the track's hybrid-map point; <= 0 when the track has none.
  int hybridMapPointIndex = -1;
  bool withTimeShift = false;  // fill the column of the time-shift block
};

// Results of fillTrackJacobian.
constexpr int kTrackJacobianOk = 0;
constexpr int kTrackJacobianPointInImagePlane = 1;  // camera depth exactly 0
constexpr int kTrackJacobianPointBehindCamera = 2;  // camera depth negative
// The point, its derivatives or the result are not finite; nothing of it may reach the filter.
constexpr int kTrackJacobianNotFinite = 3;

// Predicted normalized observations (x/z, y/z) of the triangulated point, stacked two rows per
// observation into `prediction`, and their Jacobian `H` with respect to the filter state:
// the direct terms of each observing pose (its camera centre moves with the orientation through the
// IMU-to-camera translation), the chain-rule terms of the triangulation's derivatives, the
// time-shift column (the point moves with the time shift, the observation with its image velocity)
// and the hybrid-map point's columns. Both outputs are resized and zero-filled first; after a
// non-zero result they hold a partial result that must be discarded. Keeps no state.
// With `factors`, H is also written there in factored form (see FactoredJacobian), valid after a
// zero result.
int fillTrackJacobian(const TrackJacobianInput& input,
                      Eigen::MatrixXd& H,
                      Eigen::VectorXd& prediction,
                      const EkfStateLayout& layout,
                      FactoredJacobian* factors = nullptr);

}  // namespace odometry
