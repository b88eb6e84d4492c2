#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

// Linearised inertial factors between two inertial states i and j, as a next-generation inertial
// estimator hands them to the map optimisation: the residual is constantTerm + linearMap·δ, δ an
// error vector of the two states whose layout depends on the record (linearised_imu_factors.hpp).
// Quaternions are Hamilton, Eigen storage (x, y, z, w). No component of this system produces
// these records yet.

namespace nextGen {

// δ (24): ρ(q_i, referenceOrientation1), b_g,i, b_a,i, ρ(q_j, referenceOrientation2), b_g,j, b_a,j,
// p_j − p_i − dt·v_i, v_j − v_i (ρ(q, r) half the rotation vector of r* ⊗ q).
struct NormalizedLinearImuFactor {
  Eigen::Quaterniond referenceOrientation1 = Eigen::Quaterniond::Identity();
  Eigen::Quaterniond referenceOrientation2 = Eigen::Quaterniond::Identity();
  Eigen::Matrix<double, 15, 24> linearMap = Eigen::Matrix<double, 15, 24>::Zero();
  Eigen::Matrix<double, 15, 1> constantTerm = Eigen::Matrix<double, 15, 1>::Zero();
  float dt = 0.0f;  // seconds from state i to state j
};

// δ (30): p_i, ρ(q_i, referenceOrientation1), v_i, b_g,i, b_a,i, then the same for state j.
struct FullLinearImuFactor {
  Eigen::Quaterniond referenceOrientation1 = Eigen::Quaterniond::Identity();
  Eigen::Quaterniond referenceOrientation2 = Eigen::Quaterniond::Identity();
  Eigen::Matrix<double, 15, 30> linearMap = Eigen::Matrix<double, 15, 30>::Zero();
  Eigen::Matrix<double, 15, 1> constantTerm = Eigen::Matrix<double, 15, 1>::Zero();
};

// δ (23): γ, ρ_Δ, R(q_i)ᵀ·(p_j − p_i − dt·v_i), R(q_i)ᵀ·(v_j − v_i), b_g,i, b_a,i, b_g,j, b_a,j,
// with γ the x and y of the downward vertical seen from body i and ρ_Δ = ρ(q_i* ⊗ q_j,
// deltaOrientation).
struct NonLinearRecoveredImuFactor {
  Eigen::Quaterniond deltaOrientation = Eigen::Quaterniond::Identity();
  Eigen::Matrix<double, 15, 23> linearMap = Eigen::Matrix<double, 15, 23>::Zero();
  Eigen::Matrix<double, 15, 1> constantTerm = Eigen::Matrix<double, 15, 1>::Zero();
  float dt = 0.0f;  // seconds from state i to state j
};

// δ (26): γ, R(q_i)ᵀ·(p_j − p_i), R(q_i)ᵀ·(v_j − v_i), R(q_i)ᵀ·v_i, ρ_Δ, b_g,i, b_a,i, b_g,j,
// b_a,j.
struct VioFactor {
  Eigen::Quaterniond deltaOrientation = Eigen::Quaterniond::Identity();
  Eigen::Matrix<double, 26, 26> linearMap = Eigen::Matrix<double, 26, 26>::Zero();
  Eigen::Matrix<double, 26, 1> constantTerm = Eigen::Matrix<double, 26, 1>::Zero();
};

}  // namespace nextGen
