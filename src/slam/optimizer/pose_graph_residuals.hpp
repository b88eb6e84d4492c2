#pragma once

#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <memory>

namespace ceres {
class CostFunction;
}

namespace slam::optimization {

// Relative-pose links between two key frames (t₁, q₁) and (t₂, q₂), both body to world, on
// (position 1, orientation 1, position 2, orientation 2). The measurement (t_m, q_m) is the pose of
// the first in the frame of the second, so the residual is
//   r = S·(R(q_m)ᵀ·(R(q₂)ᵀ·(t₁ − t₂) − t_m), 2·vec(q_m* ⊗ q₂* ⊗ q₁)),
// in single precision (t₁ − t₂ formed in double); no sign normalisation of the error quaternion.
// The factories return new cost functions for the problem to own.
std::unique_ptr<ceres::CostFunction> createPoseGraph3dErrorTerm(
    const util::RigidPose& relativePose, const Eigen::Matrix<float, 6, 6>& sqrtInformation);

// The switchable form with the switch block last (seven residuals, switchable_term.hpp): the
// prior on the switch weighs sqrt(1/switchPriorCovariance).
std::unique_ptr<ceres::CostFunction> createPoseGraph3dRobustErrorTerm(
    const util::RigidPose& relativePose,
    const Eigen::Matrix<float, 6, 6>& sqrtInformation,
    float switchPriorCovariance);

}  // namespace slam::optimization
