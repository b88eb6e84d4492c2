/*
 * Compares theia::ComputeEigenvalues with Eigen's EigenSolver on 10 x 10 matrices. A table names
 * the generators and how often each is drawn; all share one engine with a fixed seed, so the
 * matrices depend on the order of the rows. Both results are sorted the same way and compared
 * element by element.
 */
#include "tracker/matrix_eigenvalues.hpp"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace {

using Matrix10 = Eigen::Matrix<double, 10, 10>;

// The two solvers need not agree on order, and std::complex has no operator<. Ties in the real
// part, as in a conjugate pair, put the negative imaginary part first.
std::vector<std::complex<double>> sorted(std::vector<std::complex<double>> values) {
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
  });
  return values;
}

// Random entries in the six rows of an action matrix of the five-point solver, whose other rows
// pick one monomial each.
Matrix10 actionMatrix(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Matrix10 m = Matrix10::Zero();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 10; ++j) m(i, j) = normal(rng);
  }
  m(6, 0) = m(7, 1) = m(8, 2) = m(9, 6) = 1.0;
  return m;
}

Matrix10 randomMatrix(std::mt19937& rng) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Returning a Matrix10 by value evaluates the expression here, while the distribution that the
  // lambda refers to still exists.
  return Matrix10::NullaryExpr([&]() { return uniform(rng); });
}

// Q diag(λ) Qᵀ with λ spread over eight orders of magnitude, some repeated.
Matrix10 widelySpread(std::mt19937& rng) {
  const Eigen::HouseholderQR<Matrix10> qr(randomMatrix(rng));
  // Q is orthogonal, so its transpose is its inverse and the product below keeps the eigenvalues
  // listed in lambda, up to rounding.
  const Matrix10 q = qr.householderQ();
  Eigen::Matrix<double, 10, 1> lambda;
  lambda << 1e-4, -1e-3, 1e-2, 0.1, 0.1, -1.0, 10.0, 100.0, -1e3, 1e4;
  return q * lambda.asDiagonal() * q.transpose();
}

// Rotations by 0.3 and 2 rad in two planes: only complex pairs, and ones.
Matrix10 rotations(std::mt19937&) {
  Matrix10 m = Matrix10::Identity();
  // The blocks cover rows 0-1 and 5-6, giving the pairs cos 0.3 ± i sin 0.3 and cos 2 ± i sin 2;
  // the other six eigenvalues are 1.
  for (const auto& [row, angle] : {std::pair{0, 0.3}, std::pair{5, 2.0}}) {
    m.block<2, 2>(row, row) << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  }
  return m;
}

Matrix10 upperTriangular(std::mt19937& rng) {
  return randomMatrix(rng).triangularView<Eigen::Upper>();
}

Matrix10 zero(std::mt19937&) {
  return Matrix10::Zero();
}

TEST(ComputeEigenvalues, MatchesEigenSolver) {
  struct Case {
    const char* name;
    std::function<Matrix10(std::mt19937&)> make;
    int draws;
  };
  const Case cases[] = {
      {"action matrix", actionMatrix, 500},
      {"random", randomMatrix, 200},
      {"widely spread", widelySpread, 20},
      {"rotations", rotations, 1},
      {"upper triangular", upperTriangular, 20},
      {"zero", zero, 1},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (int draw = 0; draw < c.draws; ++draw) {
      const Matrix10 m = c.make(rng);
      std::array<std::complex<double>, 10> computed;
      ASSERT_TRUE(theia::ComputeEigenvalues(m, &computed)) << c.name << " " << draw;
      const Eigen::EigenSolver<Matrix10> reference(m, false);
      ASSERT_EQ(reference.info(), Eigen::Success);
      const auto expected =
          sorted({reference.eigenvalues().begin(), reference.eigenvalues().end()});
      const auto actual = sorted({computed.begin(), computed.end()});
      // The tolerance grows with the largest entry: 500 allows 5e-7. The floor of 1 keeps it at
      // 1e-9 for the zero matrix instead of 0.
      const double scale = std::max(1.0, m.cwiseAbs().maxCoeff());
      for (int i = 0; i < 10; ++i) {
        EXPECT_NEAR(actual[i].real(), expected[i].real(), 1e-9 * scale) << c.name << " " << draw;
        EXPECT_NEAR(actual[i].imag(), expected[i].imag(), 1e-9 * scale) << c.name << " " << draw;
      }
    }
  }
}

}  // namespace
