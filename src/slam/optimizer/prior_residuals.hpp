#pragma once

#include "util/rigid_pose.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>

namespace ceres {
class CostFunction;
}

namespace slam::optimization {

// Priors on one key-frame pose (p, q), body to world. The pose, absolute-position and gravity terms
// compute in single precision and accumulate the product with their weight in double; the gauge
// fix is double throughout. The factories return new cost functions for the problem to own.

// On (position, orientation): r = L·(R(q̄)ᵀ·(p − p̄), 2·vec(q̄* ⊗ q)), no sign normalisation.
std::unique_ptr<ceres::CostFunction> createPosePriorErrorTerm(
    const util::RigidPose& prior, const Eigen::Matrix<float, 6, 6>& sqrtInformation);

// The switchable form with the switch block last (seven residuals, switchable_term.hpp).
std::unique_ptr<ceres::CostFunction> createPosePriorRobustErrorTerm(
    const util::RigidPose& prior,
    const Eigen::Matrix<float, 6, 6>& sqrtInformation,
    float switchPriorCovariance);

// On (position, orientation): r = S·(p + R(q)·offset − priorPosition), the world position of a
// point fixed to the body against its prior.
std::unique_ptr<ceres::CostFunction> createAbsolutePositionPriorErrorTerm(
    const Eigen::Vector3d& priorPosition,
    const Eigen::Vector3f& offset,
    const Eigen::Matrix3f& sqrtInformation);

// On (orientation): r = W·(b₁·u, b₂·u) with u = R(q)ᵀ·reference, the world direction seen from
// the body. With b₁, b₂ spanning the plane perpendicular to u at the odometry orientation it
// vanishes while the key frame keeps that roll and pitch; rotations about `reference` leave it.
std::unique_ptr<ceres::CostFunction> createGravityDirectionErrorTerm(
    const std::array<Eigen::Vector3f, 2>& basis,
    const Eigen::Vector3f& reference,
    const Eigen::Matrix2f& sqrtInformation);

// On (orientation): r = ω·referenceᵀ·R(q)·direction. With direction = R(q₀)ᵀ·x̂ and reference ŷ
// it is ω·sin ψ for a turn ψ about the vertical away from q₀: it holds one key frame's heading.
std::unique_ptr<ceres::CostFunction> createGaugeDirectionFixTerm(const Eigen::Vector3f& direction,
                                                                 const Eigen::Vector3f& reference,
                                                                 float weight);

}  // namespace slam::optimization
