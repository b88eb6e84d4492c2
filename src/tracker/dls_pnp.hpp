#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace theia {

using QuaternionList =
    std::vector<Eigen::Quaterniond, Eigen::aligned_allocator<Eigen::Quaterniond>>;

// Direct least-squares PnP (Hesch and Roumeliotis, 2011). From n >= 3 correspondences between
// normalised image points (the rays (x, y, 1)) and world points, appends one pose per real
// stationary point of the method's cost that puts no world point at negative depth: rotation q
// (w > 0) and translation t with X_camera = R(q) X + t, at most 27. `randomTerms` are the
// coefficients of the auxiliary linear polynomial that selects the solutions (used times 100);
// fixing them makes the result a pure function of the inputs. Existing entries of the output
// lists stay; both grow by the same count. Lists of different lengths, fewer than three points or
// a degenerate point set leave the solutions undefined. Thread-safe: its large matrices (about
// 250 KB) live in a work area of the calling thread, allocated on the heap by the thread's first
// call and reused by its later ones, so the result depends on the arguments alone.
void DlsPnpDeterministic(const std::vector<Eigen::Vector2d>& featurePositions,
                         const std::vector<Eigen::Vector3d>& worldPoints,
                         const Eigen::Vector4d& randomTerms,
                         QuaternionList* solutionRotations,
                         std::vector<Eigen::Vector3d>* solutionTranslations);

// DlsPnpDeterministic with coefficients drawn from the C library's rand(), component 0 first,
// each 2 · rand() / 2147483647 - 1; reproducible only while no other thread uses rand().
void DlsPnp(const std::vector<Eigen::Vector2d>& featurePositions,
            const std::vector<Eigen::Vector3d>& worldPoints,
            QuaternionList* solutionRotations,
            std::vector<Eigen::Vector3d>* solutionTranslations);

// The building blocks of the solver. r(R) is the 9-vector of the entries of R, row by row.
namespace dls_impl {

// L with R · point = L · r(R) for every 3 x 3 matrix R.
Eigen::Matrix<double, 3, 9> LeftMultiplyMatrix(const Eigen::Vector3d& point);

// With the Cayley parameters s, the unnormalised rotation
//   R̄(s) = (1 - sᵀs) I + 2 s sᵀ - 2 [s]x   (= (1 + sᵀs) R(q), q = (1, -s) normalised)
// and the cost J(s) = r(R̄)ᵀ C r(R̄), writes the three cubics ∂J/∂s1, ∂J/∂s2, ∂J/∂s3 as
// coefficients in the monomial order of cubic_polynomial.hpp (x, y, z standing for s1, s2, s3).
void ExtractJacobianCoefficients(const Eigen::Matrix<double, 9, 9>& costMatrix,
                                 double f1Coefficients[20],
                                 double f2Coefficients[20],
                                 double f3Coefficients[20]);

// The 120 x 120 Macaulay matrix of the three cubics and the linear polynomial
// u0 + u1 s1 + u2 s2 + u3 s3 over the monomials of degree at most seven. Rows and columns 0 … 26
// belong to the monomials s1^a s2^b s3^c with a, b, c <= 2 at position 9a + 3b + c, so the
// multiplication matrix of u, the Schur complement of the lower-right 93 x 93 block, has
// eigenvectors with 1, s3, s2 and s1 at positions 0, 1, 3 and 9. Written into `macaulay`,
// which keeps its storage when it already has that size.
void CreateMacaulayMatrix(const double f1Coefficients[20],
                          const double f2Coefficients[20],
                          const double f3Coefficients[20],
                          const double u[4],
                          Eigen::MatrixXd* macaulay);

}  // namespace dls_impl
}  // namespace theia
