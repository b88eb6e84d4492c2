#include "tracker/dls_pnp.hpp"

#include "tracker/cubic_polynomial.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>

// With unit rays m_i, N_i = m_i m_iᵀ projects onto ray i and I - N_i onto its normal plane. A pose
// (R, t) leaves the residuals (I - N_i)(R X_i + t) = (I - N_i)(L_i r + t), r = r(R). For fixed R
// the best translation solves Σ (I - N_i)(L_i r + t) = 0:
//   t = (n I - Σ N_i)⁻¹ Σ (N_i - I) L_i r = F r,
// and the cost becomes rᵀ C r with C = Σ (L_i + F)ᵀ (I - N_i) (L_i + F). Writing R through the
// Cayley parameters s, R̄(s) = (1 + sᵀs) R, the gradient of r(R̄)ᵀ C r(R̄) is three cubics in s
// whose common roots include every stationary point, among them the true pose (cost 0 without
// noise). They are solved with the Macaulay resultant of the cubics and an auxiliary linear
// polynomial u (Cox, Little and O'Shea, Using Algebraic Geometry, 3.6): the rows of u times the
// 27 monomials s^(a,b,c), a, b, c <= 2, come first, each other monomial of degree <= 7 gets the
// row of the first cubic f_i whose variable it holds cubed, times the rest. At a common root,
// M · m = (u(s) m_A, 0) for the vector m of all 120 monomials, so the Schur complement
// S = M_AA - M_AB M_BB⁻¹ M_BA has the eigenvector m_A with eigenvalue u(s).

namespace theia {
namespace {

constexpr int kMonomials = 120;
constexpr int kBasisSize = 27;
constexpr int kEliminated = kMonomials - kBasisSize;
constexpr int kMaxDegree = 7;
constexpr double kAuxiliaryScale = 100.0;
// Eigenvectors whose Cayley parameters have a larger imaginary part are no real solution.
constexpr double kImaginaryTolerance = 1e-6;
// Eigenvector positions of 1, s3, s2 and s1.
constexpr int kPositionOne = 0;
constexpr int kPositionS3 = 1;
constexpr int kPositionS2 = 3;
constexpr int kPositionS1 = 9;

bool isBasisMonomial(int a, int b, int c) {
  return a <= 2 && b <= 2 && c <= 2;
}

// Where each monomial of degree <= 7 sits in the Macaulay matrix, and the cubic that fills the
// row of each monomial outside the basis.
struct MacaulayLayout {
  int column[kMaxDegree + 1][kMaxDegree + 1][kMaxDegree + 1];
  struct CubicRow {
    int cubic;          // 0, 1, 2 for f1, f2, f3
    int multiplier[3];  // exponents of the monomial multiplying it
  };
  std::array<CubicRow, kEliminated> cubicRows;
  // Exponents of the monomials of degree <= 3 in the coefficient order of the cubics.
  int cubicExponents[20][3];
};

MacaulayLayout makeMacaulayLayout() {
  MacaulayLayout layout{};
  for (int a = 0; a <= 2; ++a) {
    for (int b = 0; b <= 2; ++b) {
      for (int c = 0; c <= 2; ++c) {
        layout.column[a][b][c] = 9 * a + 3 * b + c;
      }
    }
  }
  int next = kBasisSize;
  for (int a = 0; a <= kMaxDegree; ++a) {
    for (int b = 0; a + b <= kMaxDegree; ++b) {
      for (int c = 0; a + b + c <= kMaxDegree; ++c) {
        if (isBasisMonomial(a, b, c)) continue;
        const int row = next - kBasisSize;
        layout.column[a][b][c] = next++;
        const int cubic = a >= 3 ? 0 : (b >= 3 ? 1 : 2);
        layout.cubicRows[row].cubic = cubic;
        layout.cubicRows[row].multiplier[0] = a - (cubic == 0 ? 3 : 0);
        layout.cubicRows[row].multiplier[1] = b - (cubic == 1 ? 3 : 0);
        layout.cubicRows[row].multiplier[2] = c - (cubic == 2 ? 3 : 0);
      }
    }
  }
  for (int degree = 0; degree <= 3; ++degree) {
    for (int a = 0; a <= degree; ++a) {
      for (int b = 0; a + b <= degree; ++b) {
        const int c = degree - a - b;
        const int index = CubicMonomialIndex(a, b, c);
        layout.cubicExponents[index][0] = a;
        layout.cubicExponents[index][1] = b;
        layout.cubicExponents[index][2] = c;
      }
    }
  }
  return layout;
}

const MacaulayLayout& macaulayLayout() {
  static const MacaulayLayout layout = makeMacaulayLayout();
  return layout;
}

// The entries of R̄(s) = (1 - sᵀs) I + 2 s sᵀ - 2 [s]x, row by row, as polynomials in s.
std::array<CubicPolynomial, 9> unnormalisedRotation() {
  const int s11 = CubicMonomialIndex(2, 0, 0);
  const int s22 = CubicMonomialIndex(0, 2, 0);
  const int s33 = CubicMonomialIndex(0, 0, 2);
  const int s12 = CubicMonomialIndex(1, 1, 0);
  const int s13 = CubicMonomialIndex(1, 0, 1);
  const int s23 = CubicMonomialIndex(0, 1, 1);
  const int s1 = CubicMonomialIndex(1, 0, 0);
  const int s2 = CubicMonomialIndex(0, 1, 0);
  const int s3 = CubicMonomialIndex(0, 0, 1);
  const int one = CubicMonomialIndex(0, 0, 0);
  std::array<CubicPolynomial, 9> r;
  for (CubicPolynomial& entry : r) entry.setZero();
  r[0][one] = 1.0, r[0][s11] = 1.0, r[0][s22] = -1.0, r[0][s33] = -1.0;
  r[1][s12] = 2.0, r[1][s3] = 2.0;
  r[2][s13] = 2.0, r[2][s2] = -2.0;
  r[3][s12] = 2.0, r[3][s3] = -2.0;
  r[4][one] = 1.0, r[4][s11] = -1.0, r[4][s22] = 1.0, r[4][s33] = -1.0;
  r[5][s23] = 2.0, r[5][s1] = 2.0;
  r[6][s13] = 2.0, r[6][s2] = 2.0;
  r[7][s23] = 2.0, r[7][s1] = -2.0;
  r[8][one] = 1.0, r[8][s11] = -1.0, r[8][s22] = -1.0, r[8][s33] = 1.0;
  return r;
}

struct Workspace {
  Eigen::MatrixXd macaulay{kMonomials, kMonomials};
  Eigen::PartialPivLU<Eigen::MatrixXd> lu{kEliminated};
  Eigen::MatrixXd eliminated{kEliminated, kBasisSize};
  Eigen::MatrixXd multiplication{kBasisSize, kBasisSize};
  Eigen::EigenSolver<Eigen::MatrixXd> eigen{kBasisSize};
  Eigen::MatrixXcd eigenvectors{kBasisSize, kBasisSize};
};

Eigen::Matrix<double, 9, 1> rowMajorEntries(const Eigen::Matrix3d& matrix) {
  Eigen::Matrix<double, 9, 1> entries;
  for (int row = 0; row < 3; ++row) {
    entries.segment<3>(3 * row) = matrix.row(row).transpose();
  }
  return entries;
}

}  // namespace

namespace dls_impl {

Eigen::Matrix<double, 3, 9> LeftMultiplyMatrix(const Eigen::Vector3d& point) {
  Eigen::Matrix<double, 3, 9> left = Eigen::Matrix<double, 3, 9>::Zero();
  for (int k = 0; k < 3; ++k) {
    left.block<1, 3>(k, 3 * k) = point.transpose();
  }
  return left;
}

void ExtractJacobianCoefficients(const Eigen::Matrix<double, 9, 9>& costMatrix,
                                 double f1Coefficients[20],
                                 double f2Coefficients[20],
                                 double f3Coefficients[20]) {
  const std::array<CubicPolynomial, 9> r = unnormalisedRotation();
  // ∂J/∂s_k = ∂rᵀ/∂s_k (C + Cᵀ) r.
  const Eigen::Matrix<double, 9, 9> symmetric = costMatrix + costMatrix.transpose();
  std::array<CubicPolynomial, 9> weighted;
  for (int i = 0; i < 9; ++i) {
    weighted[i].setZero();
    for (int j = 0; j < 9; ++j) {
      weighted[i] += symmetric(i, j) * r[j];
    }
  }
  double* outputs[3] = {f1Coefficients, f2Coefficients, f3Coefficients};
  for (int k = 0; k < 3; ++k) {
    CubicPolynomial gradient = CubicPolynomial::Zero();
    for (int i = 0; i < 9; ++i) {
      gradient += MultiplyPolynomials<1, 2>(DifferentiatePolynomial(r[i], k), weighted[i]);
    }
    Eigen::Map<CubicPolynomial> output(outputs[k]);
    output = gradient;
  }
}

void CreateMacaulayMatrix(const double f1Coefficients[20],
                          const double f2Coefficients[20],
                          const double f3Coefficients[20],
                          const double u[4],
                          Eigen::MatrixXd* macaulayMatrix) {
  const MacaulayLayout& layout = macaulayLayout();
  Eigen::MatrixXd& macaulay = *macaulayMatrix;
  macaulay.setZero(kMonomials, kMonomials);
  for (int a = 0; a <= 2; ++a) {
    for (int b = 0; b <= 2; ++b) {
      for (int c = 0; c <= 2; ++c) {
        const int row = layout.column[a][b][c];
        macaulay(row, layout.column[a][b][c]) += u[0];
        macaulay(row, layout.column[a + 1][b][c]) += u[1];
        macaulay(row, layout.column[a][b + 1][c]) += u[2];
        macaulay(row, layout.column[a][b][c + 1]) += u[3];
      }
    }
  }
  const double* cubics[3] = {f1Coefficients, f2Coefficients, f3Coefficients};
  for (int k = 0; k < kEliminated; ++k) {
    const MacaulayLayout::CubicRow& cubicRow = layout.cubicRows[k];
    const double* coefficients = cubics[cubicRow.cubic];
    for (int m = 0; m < 20; ++m) {
      const int* exponents = layout.cubicExponents[m];
      macaulay(kBasisSize + k,
               layout.column[cubicRow.multiplier[0] + exponents[0]]
                            [cubicRow.multiplier[1] + exponents[1]]
                            [cubicRow.multiplier[2] + exponents[2]]) += coefficients[m];
    }
  }
}

}  // namespace dls_impl

void DlsPnpDeterministic(const std::vector<Eigen::Vector2d>& featurePositions,
                         const std::vector<Eigen::Vector3d>& worldPoints,
                         const Eigen::Vector4d& randomTerms,
                         QuaternionList* solutionRotations,
                         std::vector<Eigen::Vector3d>* solutionTranslations) {
  const int n = static_cast<int>(featurePositions.size());
  std::vector<Eigen::Matrix3d> projections(n);
  Eigen::Matrix3d projectionSum = Eigen::Matrix3d::Zero();
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d ray = featurePositions[i].homogeneous().normalized();
    projections[i] = ray * ray.transpose();
    projectionSum += projections[i];
  }
  const Eigen::Matrix3d h = (n * Eigen::Matrix3d::Identity() - projectionSum).inverse();

  Eigen::Matrix<double, 3, 9> translationSum = Eigen::Matrix<double, 3, 9>::Zero();
  for (int i = 0; i < n; ++i) {
    translationSum += (projections[i] - Eigen::Matrix3d::Identity()) *
                      dls_impl::LeftMultiplyMatrix(worldPoints[i]);
  }
  const Eigen::Matrix<double, 3, 9> f = h * translationSum;

  Eigen::Matrix<double, 9, 9> cost = Eigen::Matrix<double, 9, 9>::Zero();
  for (int i = 0; i < n; ++i) {
    const Eigen::Matrix<double, 3, 9> residual = dls_impl::LeftMultiplyMatrix(worldPoints[i]) + f;
    cost += residual.transpose() * (Eigen::Matrix3d::Identity() - projections[i]) * residual;
  }

  double f1[20];
  double f2[20];
  double f3[20];
  dls_impl::ExtractJacobianCoefficients(cost, f1, f2, f3);
  const Eigen::Vector4d u = kAuxiliaryScale * randomTerms;
  // One work area per thread: the per-call allocations of these sizes cost as much as the algebra.
  thread_local Workspace workspace;
  Eigen::MatrixXd& macaulay = workspace.macaulay;
  dls_impl::CreateMacaulayMatrix(f1, f2, f3, u.data(), &macaulay);

  workspace.lu.compute(macaulay.bottomRightCorner(kEliminated, kEliminated));
  workspace.eliminated = workspace.lu.solve(macaulay.bottomLeftCorner(kEliminated, kBasisSize));
  workspace.multiplication = macaulay.topLeftCorner(kBasisSize, kBasisSize);
  workspace.multiplication.noalias() -=
      macaulay.topRightCorner(kBasisSize, kEliminated) * workspace.eliminated;
  Eigen::EigenSolver<Eigen::MatrixXd>& eigen = workspace.eigen;
  eigen.compute(workspace.multiplication);
  if (eigen.info() != Eigen::Success) return;
  // eigenvectors() assembles a new matrix on every call.
  workspace.eigenvectors = eigen.eigenvectors();
  const Eigen::MatrixXcd& vectors = workspace.eigenvectors;

  for (int k = 0; k < kBasisSize; ++k) {
    const auto vector = vectors.col(k);
    const std::complex<double> positions[3] = {
        vector[kPositionS1], vector[kPositionS2], vector[kPositionS3]};
    Eigen::Vector3d s;
    bool real = true;
    for (int j = 0; j < 3 && real; ++j) {
      const std::complex<double> value = positions[j] / vector[kPositionOne];
      // The negated test also drops NaN; an infinite part is no solution either.
      real = std::abs(value.imag()) < kImaginaryTolerance && std::isfinite(value.real());
      s[j] = value.real();
    }
    if (!real) continue;
    const double w = 1.0 / std::sqrt(1.0 + s.squaredNorm());
    const Eigen::Quaterniond rotation(w, -s[0] * w, -s[1] * w, -s[2] * w);
    const Eigen::Matrix3d matrix = rotation.toRotationMatrix();
    const Eigen::Vector3d translation = f * rowMajorEntries(matrix);
    bool inFront = true;
    for (int j = 0; j < n && inFront; ++j) {
      inFront = !((matrix * worldPoints[j] + translation).z() < 0.0);
    }
    if (!inFront) continue;
    solutionRotations->push_back(rotation);
    solutionTranslations->push_back(translation);
  }
}

void DlsPnp(const std::vector<Eigen::Vector2d>& featurePositions,
            const std::vector<Eigen::Vector3d>& worldPoints,
            QuaternionList* solutionRotations,
            std::vector<Eigen::Vector3d>* solutionTranslations) {
  Eigen::Vector4d randomTerms;
  for (int i = 0; i < 4; ++i) {
    randomTerms[i] = 2.0 * std::rand() / 2147483647.0 - 1.0;
  }
  DlsPnpDeterministic(
      featurePositions, worldPoints, randomTerms, solutionRotations, solutionTranslations);
}

}  // namespace theia
