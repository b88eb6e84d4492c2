#pragma once

#include <Eigen/Core>

#include <array>
#include <complex>

namespace theia {

// Eigenvalues of a real 10 x 10 matrix, without eigenvectors: Householder reduction to upper
// Hessenberg form, then Francis double-shift QR steps that touch only the block not yet split
// off. The same algorithm as a full real Schur decomposition, so the same eigenvalues to rounding,
// for about two thirds of the work of Eigen's, which keeps the whole Schur form up to date. A
// complex pair is written as two conjugate entries. False when an eigenvalue does not converge.
bool ComputeEigenvalues(const Eigen::Matrix<double, 10, 10>& matrix,
                        std::array<std::complex<double>, 10>* eigenvalues);

}  // namespace theia
