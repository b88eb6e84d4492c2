#include "tracker/five_point.hpp"

#include "tracker/cubic_polynomial.hpp"
#include "tracker/matrix_eigenvalues.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <complex>

// Five-point solver after Stewénius, Engels and Nistér (2006). Each correspondence gives one
// linear equation (x2, 1)ᵀ E (x1, 1) = 0 in the nine entries of E; five of them leave a
// four-dimensional null space, E = x X + y Y + z Z + W. An essential matrix satisfies
//   det(E) = 0   and   2 E Eᵀ E - trace(E Eᵀ) E = 0,
// ten cubic equations in (x, y, z), written as a 10 x 20 matrix A over the monomials of
// cubic_polynomial.hpp. Eliminating the ten cubic monomials, [I | B] = A_cubic⁻¹ A, expresses each
// cubic monomial through the basis b = (x², xy, xz, y², yz, z², x, y, z, 1). Multiplication by x
// maps b into cubic monomials x³ … xz² (rows 0 … 5 of -B) and into basis monomials, which is the
// 10 x 10 action matrix Mx with Mx b = x b at every solution. Its real eigenvalues are the
// solutions' x; y and z follow from the eigenvector equations (solveForYz).

namespace theia {
namespace {

using ActionMatrix = Eigen::Matrix<double, 10, 10>;

constexpr int kSampleSize = 5;
// Eigenvalues this close to real (relative to their size) are taken as solutions.
constexpr double kRealTolerance = 1e-6;
// Basis positions (within the last ten cubic monomials) of the products of x with x, y, z and 1.
constexpr int kBasisXX = 0;
constexpr int kBasisXY = 1;
constexpr int kBasisXZ = 2;
constexpr int kBasisX = 6;

// E as nine polynomials of degree one, row by row.
using EssentialPolynomial = std::array<CubicPolynomial, 9>;

const CubicPolynomial& entry(const EssentialPolynomial& e, int row, int col) {
  return e[3 * row + col];
}

// Rotation and translation (X2 = R X1 + t) of the four decompositions of `essential` that puts
// the most of the listed correspondences in front of both cameras; the first of equals wins.
void decomposeEssentialMatrix(const Eigen::Matrix3d& essential,
                              const std::vector<FeatureCorrespondence>& correspondences,
                              const std::vector<int>& indices,
                              Eigen::Matrix3d* rotation,
                              Eigen::Vector3d* translation) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d v = svd.matrixV();
  if (u.determinant() < 0.0) u = -u;
  if (v.determinant() < 0.0) v = -v;
  Eigen::Matrix3d w;
  w << 0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
  const Eigen::Matrix3d rotations[2] = {u * w * v.transpose(), u * w.transpose() * v.transpose()};
  const Eigen::Vector3d direction = u.col(2);
  int bestCount = -1;
  for (const Eigen::Matrix3d& candidateRotation : rotations) {
    for (const double sign : {1.0, -1.0}) {
      const Eigen::Vector3d candidateTranslation = sign * direction;
      int count = 0;
      for (const int index : indices) {
        // Depths d1, d2 with d2 x2 = d1 R x1 + t, in the least-squares sense.
        Eigen::Matrix<double, 3, 2> a;
        a.col(0) = candidateRotation * correspondences[index].feature1.homogeneous();
        a.col(1) = -correspondences[index].feature2.homogeneous();
        const Eigen::Vector2d depths =
            (a.transpose() * a).inverse() * (a.transpose() * -candidateTranslation);
        if (depths[0] > 0.0 && depths[1] > 0.0) ++count;
      }
      if (count > bestCount) {
        bestCount = count;
        *rotation = candidateRotation;
        *translation = candidateTranslation;
      }
    }
  }
}

// The other two coordinates of the solution with x = `x`. Writing b = (x², xy, xz, y², yz, z², x,
// y, z, 1), the rows j = 0 … 5 of Mx b = x b, with row j of Mx being -(row j of `reduced`), are
// linear in (y, z, y², yz, z²); their least-squares solution is exact at a solution. Cheaper than
// the eigenvectors of Mx, which would need the Schur vectors of all ten eigenvalues.
bool solveForYz(const ActionMatrix& reduced, double x, double* y, double* z) {
  Eigen::Matrix<double, 6, 5> system;
  Eigen::Matrix<double, 6, 1> rightSide;
  for (int j = 0; j < 6; ++j) {
    const auto a = -reduced.row(j);
    system(j, 0) = a[1] * x + a[7] - (j == 1 ? x * x : 0.0);
    system(j, 1) = a[2] * x + a[8] - (j == 2 ? x * x : 0.0);
    system(j, 2) = a[3] - (j == 3 ? x : 0.0);
    system(j, 3) = a[4] - (j == 4 ? x : 0.0);
    system(j, 4) = a[5] - (j == 5 ? x : 0.0);
    rightSide[j] = -(a[0] * x * x + a[6] * x + a[9] - (j == 0 ? x * x * x : 0.0));
  }
  const Eigen::Matrix<double, 5, 1> unknowns = system.colPivHouseholderQr().solve(rightSide);
  if (!unknowns.allFinite()) return false;
  *y = unknowns[0];
  *z = unknowns[1];
  return true;
}

class RelativePoseEstimator final : public Estimator<FeatureCorrespondence, Eigen::Matrix3d> {
 public:
  int SampleSize() const override { return kSampleSize; }

  bool EstimateModel(const std::vector<FeatureCorrespondence>& data,
                     std::vector<Eigen::Matrix3d>* models) const override {
    std::array<Eigen::Vector2d, kSampleSize> features1;
    std::array<Eigen::Vector2d, kSampleSize> features2;
    for (int i = 0; i < kSampleSize; ++i) {
      features1[i] = data[i].feature1;
      features2[i] = data[i].feature2;
    }
    if (!FivePointRelativePose(features1, features2, &essentials_)) return false;
    models->insert(models->end(), essentials_.begin(), essentials_.end());
    return true;
  }

  double Error(const FeatureCorrespondence& datum, const Eigen::Matrix3d& model) const override {
    return SquaredSampsonDistance(model, datum.feature1, datum.feature2);
  }

  // Scoring dominates the run: one loop without a virtual call per correspondence.
  void Residuals(const std::vector<FeatureCorrespondence>& data,
                 const Eigen::Matrix3d& model,
                 std::vector<double>* residuals) const override {
    residuals->resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      (*residuals)[i] = SquaredSampsonDistance(model, data[i].feature1, data[i].feature2);
    }
  }

 private:
  // Work list of the solver, kept between samples.
  mutable std::vector<Eigen::Matrix3d> essentials_;
};

}  // namespace

bool FivePointRelativePose(const std::array<Eigen::Vector2d, 5>& features1,
                           const std::array<Eigen::Vector2d, 5>& features2,
                           std::vector<Eigen::Matrix3d>* essentialMatrices) {
  essentialMatrices->clear();
  Eigen::Matrix<double, 9, kSampleSize> constraints;
  for (int i = 0; i < kSampleSize; ++i) {
    const Eigen::Vector3d x1 = features1[i].homogeneous();
    const Eigen::Vector3d x2 = features2[i].homogeneous();
    for (int row = 0; row < 3; ++row) {
      constraints.block<3, 1>(3 * row, i) = x2[row] * x1;
    }
  }
  // The last four columns of Q in constraints = QR span the null space of constraintsᵀ.
  const Eigen::HouseholderQR<Eigen::Matrix<double, 9, kSampleSize>> qr(constraints);
  const Eigen::Matrix<double, 9, 9> q = qr.householderQ();
  const Eigen::Matrix<double, 9, 4> basis = q.rightCols<4>();

  EssentialPolynomial e;
  const int linearMonomials[4] = {CubicMonomialIndex(1, 0, 0),
                                  CubicMonomialIndex(0, 1, 0),
                                  CubicMonomialIndex(0, 0, 1),
                                  CubicMonomialIndex(0, 0, 0)};
  for (int k = 0; k < 9; ++k) {
    e[k].setZero();
    for (int j = 0; j < 4; ++j) {
      e[k][linearMonomials[j]] = basis(k, j);
    }
  }

  std::array<CubicPolynomial, 9> eet;  // E Eᵀ, degree two
  for (int row = 0; row < 3; ++row) {
    for (int col = row; col < 3; ++col) {
      CubicPolynomial sum = CubicPolynomial::Zero();
      for (int k = 0; k < 3; ++k) {
        sum += MultiplyPolynomials<1, 1>(entry(e, row, k), entry(e, col, k));
      }
      eet[3 * row + col] = sum;
      eet[3 * col + row] = sum;
    }
  }
  const CubicPolynomial trace = eet[0] + eet[4] + eet[8];

  Eigen::Matrix<double, 10, 20> equations;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      CubicPolynomial sum = -MultiplyPolynomials<2, 1>(trace, entry(e, row, col));
      for (int k = 0; k < 3; ++k) {
        sum += 2.0 * MultiplyPolynomials<2, 1>(eet[3 * row + k], entry(e, k, col));
      }
      equations.row(3 * row + col) = sum.transpose();
    }
  }
  const CubicPolynomial minor0 = MultiplyPolynomials<1, 1>(entry(e, 1, 1), entry(e, 2, 2)) -
                                 MultiplyPolynomials<1, 1>(entry(e, 1, 2), entry(e, 2, 1));
  const CubicPolynomial minor1 = MultiplyPolynomials<1, 1>(entry(e, 1, 0), entry(e, 2, 2)) -
                                 MultiplyPolynomials<1, 1>(entry(e, 1, 2), entry(e, 2, 0));
  const CubicPolynomial minor2 = MultiplyPolynomials<1, 1>(entry(e, 1, 0), entry(e, 2, 1)) -
                                 MultiplyPolynomials<1, 1>(entry(e, 1, 1), entry(e, 2, 0));
  const CubicPolynomial determinant = MultiplyPolynomials<2, 1>(minor0, entry(e, 0, 0)) -
                                      MultiplyPolynomials<2, 1>(minor1, entry(e, 0, 1)) +
                                      MultiplyPolynomials<2, 1>(minor2, entry(e, 0, 2));
  equations.row(9) = determinant.transpose();

  const Eigen::PartialPivLU<ActionMatrix> lu(equations.leftCols<10>());
  const ActionMatrix reduced = lu.solve(equations.rightCols<10>());
  if (!reduced.allFinite()) return false;

  ActionMatrix action = ActionMatrix::Zero();
  action.topRows<6>() = -reduced.topRows<6>();  // x·x², x·xy, …, x·z² are the cubics x³ … xz²
  action(6, kBasisXX) = 1.0;
  action(7, kBasisXY) = 1.0;
  action(8, kBasisXZ) = 1.0;
  action(9, kBasisX) = 1.0;

  std::array<std::complex<double>, 10> eigenvalues;
  if (!ComputeEigenvalues(action, &eigenvalues)) return false;
  for (const std::complex<double>& eigenvalue : eigenvalues) {
    if (std::abs(eigenvalue.imag()) > kRealTolerance * std::max(1.0, std::abs(eigenvalue.real()))) {
      continue;
    }
    const double x = eigenvalue.real();
    double y;
    double z;
    if (!solveForYz(reduced, x, &y, &z)) continue;
    const Eigen::Matrix<double, 9, 1> entries =
        x * basis.col(0) + y * basis.col(1) + z * basis.col(2) + basis.col(3);
    Eigen::Matrix3d essential;
    essential << entries[0], entries[1], entries[2], entries[3], entries[4], entries[5], entries[6],
        entries[7], entries[8];
    const double norm = essential.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) continue;
    essentialMatrices->push_back(essential / norm);
  }
  return !essentialMatrices->empty();
}

double SquaredSampsonDistance(const Eigen::Matrix3d& essentialMatrix,
                              const Eigen::Vector2d& feature1,
                              const Eigen::Vector2d& feature2) {
  // Written out: this runs for every correspondence and candidate of a RANSAC run.
  const Eigen::Matrix3d& e = essentialMatrix;
  const double x1 = feature1.x();
  const double y1 = feature1.y();
  const double x2 = feature2.x();
  const double y2 = feature2.y();
  // The epipolar line of feature1 in view 2 and the first two entries of that of feature2.
  const double line20 = e(0, 0) * x1 + e(0, 1) * y1 + e(0, 2);
  const double line21 = e(1, 0) * x1 + e(1, 1) * y1 + e(1, 2);
  const double line22 = e(2, 0) * x1 + e(2, 1) * y1 + e(2, 2);
  const double line10 = e(0, 0) * x2 + e(1, 0) * y2 + e(2, 0);
  const double line11 = e(0, 1) * x2 + e(1, 1) * y2 + e(2, 1);
  const double algebraic = x2 * line20 + y2 * line21 + line22;
  return algebraic * algebraic /
         (line20 * line20 + line21 * line21 + line10 * line10 + line11 * line11);
}

bool EstimateRelativePose(const RansacParameters& parameters,
                          RansacType type,
                          const std::vector<FeatureCorrespondence>& correspondences,
                          RelativePose* relativePose,
                          RansacSummary* summary) {
  const RelativePoseEstimator estimator;
  const auto consensus = CreateSampleConsensusEstimator(parameters, type, estimator);
  Eigen::Matrix3d essential;
  if (!consensus->Estimate(correspondences, &essential, summary)) return false;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  decomposeEssentialMatrix(essential, correspondences, summary->inliers, &rotation, &translation);
  relativePose->essentialMatrix = essential;
  relativePose->rotation = rotation;
  relativePose->position = -rotation.transpose() * translation;
  return true;
}

}  // namespace theia
