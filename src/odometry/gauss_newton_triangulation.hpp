#pragma once

#include <Eigen/Core>

#include <array>
#include <vector>

namespace odometry {

class DebugVisualizer;
struct OdometryTriangulationParameters;
struct TriangulatedPoint;
struct TriangulationInput;

// Scratch storage of the Gauss-Newton triangulation, reused from call to call; it carries nothing
// between calls. Column k of the parameter vector θ: 7j..7j+2 the position and 7j+3..7j+6 the
// quaternion (w, x, y, z) of the pose behind observation j, 7n the time shift.
struct GaussNewtonWork {
  // Sized for the longest track the visual update selects: two cameras at each of the
  // `cameraTrailLength` + 1 poses. A longer track grows the storage.
  explicit GaussNewtonWork(int cameraTrailLength);

  Eigen::MatrixXd rhsDerivatives;     // D_b, 3 × (7n + 1): ∂b/∂θ_k in column k
  Eigen::MatrixXd normalDerivatives;  // D_A, 3 × 3 (7n + 1): ∂A/∂θ_k in block k
  Eigen::MatrixXd pointDerivatives;   // X_θ, 3 × (7n + 1)
  Eigen::Matrix<double, 3, Eigen::Dynamic> stepDerivatives;  // X_θ's change in one iteration
  // Per observation j, the changes (dR_j0, dt_j0) of its relative pose along the quaternion
  // entries of pose j (0 … 3) and of the anchor's pose (4 … 7): the same in every iteration.
  struct OrientationChanges {
    std::array<Eigen::Matrix3d, 8> rotation;
    std::array<Eigen::Vector3d, 8> translation;
  };
  std::vector<OrientationChanges> orientationChanges;
};

// Places a track by undamped Gauss-Newton on the image-plane residuals, the point parameterised by
// inverse depth (X/Z, Y/Z, 1/Z) in the frame of observation 0's camera (the anchor), started from
// the two-ray triangulation of observation 0 and observation m (m = n/2 − 1 for the stereo layout,
// the last observation of the first camera; else n − 1). Reads `observations`, `velocities`,
// `cameraPoses`, `layout`, `computeJacobian` and `withTimeShift`; n >= 2 observations
// (std::out_of_range otherwise).
//
// With `computeJacobian`, every step is differentiated (forward mode), so the derivatives of the
// world point with respect to every observing pose and the time shift follow the iteration. Two
// omissions are deliberate: the start point's derivatives hold the camera centres fixed against
// the orientations (the iteration adds that dependence), and the final anchor-to-world step moves
// the point with the anchor's rotation but not with its centre's dependence on its orientation.
//
// Converged when the cost ½ Σ|r|² / `triangulationConvergenceR`² changes between consecutive
// iterations by less than `triangulationConvergenceThreshold` relative to the newer cost, or when
// Σ|r|² changes by less than 1e-20 (normalized units²): noise-free observations reach a zero cost,
// where the relative change is undefined. The first iteration never converges.
//
// Returns 0 (point and derivatives valid), 2 behind a camera of the input (point and derivatives
// written), 3 converged but the normal matrix's reciprocal condition number is below
// `triangulationRcondThreshold` or the estimate is not finite, 4 no convergence within
// `triangulationGaussNewtonIterations` iterations, 6 the point is the anchor's centre. With 3 and 4
// `point` holds the start point in the anchor's camera frame; with 3, 4 and 6 the derivative lists
// are empty. `visualizer` may be null.
int triangulateGaussNewton(const TriangulationInput& input,
                           TriangulatedPoint& out,
                           GaussNewtonWork& work,
                           const OdometryTriangulationParameters& parameters,
                           DebugVisualizer* visualizer);

}  // namespace odometry
