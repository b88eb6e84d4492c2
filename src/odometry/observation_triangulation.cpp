// Two-ray triangulation. With unit rays r_A, r_B (camera frames), M = R_A R_Bᵀ and the baseline
// b = R_A (c_B − c_A) seen from camera A, the depths (d_A, d_B) solve d_A r_A − d_B M r_B = b in
// the least-squares sense: with A = [r_A, −M r_B] and its pseudo-inverse X, (d_A, d_B) = X b, and
// the point is d_A r_A.
//
// Derivatives: for a perturbation (dA, db), d(X b) = dX b + X db with
//   dX = −X dA X + X Xᵀ dAᵀ (I₃ − A X) + (I₂ − X A) dAᵀ Xᵀ X,
// which also holds where A is rank-deficient. The rays do not depend on the poses, so a pose column
// is δ r_A with δ the first entry of d(X b). The pose terms:
//   c_A:  db = −R_A e_i           q_A:  dA = [0, −∂R_A R_Bᵀ r_B], db = ∂R_A (c_B − c_A)
//   c_B:  db = +R_A e_i           q_B:  dA = [0, −R_A ∂R_Bᵀ r_B]
// The quaternions act through the rotations only: the centres are held fixed.
// Shift s: each observation moves along its velocity g = (g_x, g_y); a unit ray r = w / |w| of
// w = (x, y, 1) moves by dr = (I₃ − r rᵀ)(g_x, g_y, 0) / |w|, so dA = [dr_A, −M dr_B], db = 0 and
// the column is δ r_A + d_A dr_A.
#include "odometry/observation_triangulation.hpp"

#include "odometry/camera_pose_record.hpp"

#include <Eigen/Dense>

#include <cmath>

namespace odometry {

namespace {

using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Moore–Penrose pseudo-inverse of a 3×2 matrix through the complete orthogonal decomposition of
// [a₁, a₂, 0] with Eigen's default rank threshold (machine epsilon times 3), so a rank-deficient A
// gives the minimum-norm solution.
Matrix23 pseudoInverse(const Matrix32& A) {
  Eigen::Matrix3d padded = Eigen::Matrix3d::Zero();
  padded.leftCols<2>() = A;
  const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> decomposition(padded);
  const Eigen::Matrix3d inverse = decomposition.pseudoInverse();
  return inverse.topRows<2>();
}

// The derivative of X = pseudoInverse(A) along dA; X must be the pseudo-inverse of A.
Matrix23 pseudoInverseDerivative(const Matrix32& A, const Matrix23& X, const Matrix32& dA) {
  const Eigen::Matrix3d I3 = Eigen::Matrix3d::Identity();
  const Eigen::Matrix2d I2 = Eigen::Matrix2d::Identity();
  return -X * dA * X + X * X.transpose() * dA.transpose() * (I3 - A * X) +
         (I2 - X * A) * dA.transpose() * X.transpose() * X;
}

struct Ray {
  Eigen::Vector3d direction;  // unit length
  double norm;                // |(x, y, 1)|
};

Ray unitRay(const Eigen::Vector2d& observation) {
  const Eigen::Vector3d w(observation.x(), observation.y(), 1.0);
  const double squaredNorm = w.squaredNorm();
  // Always positive for finite input; the guard only keeps 0 / 0 out.
  if (squaredNorm > 0.0) {
    const double norm = std::sqrt(squaredNorm);
    return {w / norm, norm};
  }
  return {w, 1.0};
}

Eigen::Vector3d rayDerivative(const Ray& ray, const Eigen::Vector2d& velocity) {
  const Eigen::Vector3d g(velocity.x(), velocity.y(), 0.0);
  return (g - ray.direction * ray.direction.dot(g)) / ray.norm;
}

}  // namespace

Eigen::Vector3d triangulateFromObservations(const ObservationPair& pair, double* jacobian) {
  const CameraPoseRecord& poseA = *pair.poseA;
  const CameraPoseRecord& poseB = *pair.poseB;
  const Ray rayA = unitRay(*pair.observationA);
  const Ray rayB = unitRay(*pair.observationB);
  const Eigen::Vector3d& rA = rayA.direction;
  const Eigen::Vector3d& rB = rayB.direction;

  const Eigen::Matrix3d M = poseA.rotation * poseB.rotation.transpose();
  const Eigen::Vector3d baselineWorld = poseB.centre - poseA.centre;
  const Eigen::Vector3d b = poseA.rotation * baselineWorld;
  Matrix32 A;
  A.col(0) = rA;
  A.col(1) = -M * rB;
  const Matrix23 X = pseudoInverse(A);
  const Eigen::Vector2d depths = X * b;
  const Eigen::Vector3d point = depths(0) * rA;
  if (!pair.computeJacobian) return point;

  Eigen::Map<Eigen::Matrix<double, 3, 15>> K(jacobian);
  auto depthDerivative = [&](const Matrix32& dA, const Eigen::Vector3d& db) {
    return (pseudoInverseDerivative(A, X, dA) * b + X * db)(0);
  };
  const Matrix32 noChange = Matrix32::Zero();
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d db = poseA.rotation.col(i);
    K.col(i) = (X * -db)(0) * rA;
    K.col(7 + i) = (X * db)(0) * rA;
  }
  const Eigen::Vector3d rotatedB = poseB.rotation.transpose() * rB;
  for (int j = 0; j < 4; ++j) {
    const Eigen::Matrix3d& dRA = poseA.rotationDerivatives[j];
    Matrix32 dA = noChange;
    dA.col(1) = -dRA * rotatedB;
    K.col(3 + j) = depthDerivative(dA, dRA * baselineWorld) * rA;

    dA.col(1) = -poseA.rotation * (poseB.rotationDerivatives[j].transpose() * rB);
    K.col(10 + j) = depthDerivative(dA, Eigen::Vector3d::Zero()) * rA;
  }

  K.col(14).setZero();
  if (pair.withTimeShift) {
    const Eigen::Vector3d drA = rayDerivative(rayA, *pair.velocityA);
    const Eigen::Vector3d drB = rayDerivative(rayB, *pair.velocityB);
    Matrix32 dA;
    dA.col(0) = drA;
    dA.col(1) = -M * drB;
    K.col(14) = depthDerivative(dA, Eigen::Vector3d::Zero()) * rA + depths(0) * drA;
  }
  return point;
}

}  // namespace odometry
