#pragma once

#include "slam/optimizer/problem_adapter.hpp"

#include <Eigen/Core>

#include <memory>

namespace ceres {
class CostFunction;
}

namespace slam::optimization {

// Residuals between a map point p and a key frame (t, q) that observes it, with the analytic
// Jacobians of the Ceres contract (orientation columns by the stored x, y, z, w). They compute in
// single precision: p − t is formed in double and rounded, everything after it is float. Each
// factory returns a new cost function for the problem to own.

// Observation with depth, on (key-frame position, key-frame orientation, point):
// x = rayRotation·R(q)ᵀ·(p − t), r = sqrtInformation·(X/Z, Y/Z, 1/Z − inverseDepth), Z clamped to
// 0.001 in the residual (not in the Jacobians), so a point behind the camera stays finite.
std::unique_ptr<ceres::CostFunction> createReprojectionErrorWithDepth(
    const Eigen::Matrix3f& rayRotation, float inverseDepth, const Eigen::Matrix3f& sqrtInformation);

// Observation through a camera block (c, q_c), on (key-frame position, key-frame orientation,
// point, camera position, camera orientation): y = R(q_c)·R(q)ᵀ·(p − t) + c,
// r = whitening·(y_xy/y_z − measurement) in normalized coordinates. Z = 0 is not guarded. With
// `withZeroRow` r has a third row, always zero, and so have the Jacobians.
std::unique_ptr<ceres::CostFunction> createReprojectionErrorWithVariableCameraExtrinsics(
    const Eigen::Vector2f& measurement, const Eigen::Matrix2f& whitening, bool withZeroRow = false);

// As above with the camera's intrinsics block last: r = whitening·(projection(n) − measurement)
// in pixels. The evaluation fails where the projection does. `projection` must outlive the cost
// function; intrinsicsCount must be 3 or 4 (anything else is a fatal error).
std::unique_ptr<ceres::CostFunction> createReprojectionErrorWithVariableCamera(
    const ProblemAdapter::ProjectionFunction* projection,
    int intrinsicsCount,
    const Eigen::Vector2f& measurement,
    const Eigen::Matrix2f& whitening);

}  // namespace slam::optimization
