#pragma once

#include <Eigen/Core>

namespace theia {

// A polynomial of total degree at most three in (x, y, z), as the coefficients of the monomials
//   x³ x²y x²z xy² xyz xz² y³ y²z yz² z³  x² xy xz y² yz z²  x y z  1
// in this order. Lower degrees sit at the end, so a polynomial of degree d uses only the last
// (d + 1)(d + 2)(d + 3) / 6 entries. The five-point and DLS solvers build their polynomial systems
// from these.
using CubicPolynomial = Eigen::Matrix<double, 20, 1>;

// Position of x^a y^b z^c (a, b, c >= 0, a + b + c <= 3) in that order.
int CubicMonomialIndex(int a, int b, int c);

namespace cubic_polynomial_detail {

constexpr int kMonomialCount = 20;
// Index of the first monomial of degree at most d, for d = 0 … 3.
constexpr int kFirstOfDegree[4] = {19, 16, 10, 0};

struct MonomialTables {
  int exponents[kMonomialCount][3] = {};
  // Index of the product of two monomials, -1 when its degree exceeds three.
  int product[kMonomialCount][kMonomialCount] = {};
};

constexpr MonomialTables makeMonomialTables() {
  MonomialTables tables;
  int next = 0;
  for (int degree = 3; degree >= 0; --degree) {
    for (int a = degree; a >= 0; --a) {
      for (int b = degree - a; b >= 0; --b) {
        tables.exponents[next][0] = a;
        tables.exponents[next][1] = b;
        tables.exponents[next][2] = degree - a - b;
        ++next;
      }
    }
  }
  for (int i = 0; i < kMonomialCount; ++i) {
    for (int j = 0; j < kMonomialCount; ++j) {
      tables.product[i][j] = -1;
      for (int k = 0; k < kMonomialCount; ++k) {
        if (tables.exponents[k][0] == tables.exponents[i][0] + tables.exponents[j][0] &&
            tables.exponents[k][1] == tables.exponents[i][1] + tables.exponents[j][1] &&
            tables.exponents[k][2] == tables.exponents[i][2] + tables.exponents[j][2]) {
          tables.product[i][j] = k;
        }
      }
    }
  }
  return tables;
}

inline constexpr MonomialTables kTables = makeMonomialTables();

}  // namespace cubic_polynomial_detail

// The product of `p`, of degree at most DegreeP, and `q`, of degree at most DegreeQ. The degrees
// are template arguments so that the loops, which the solvers run thousands of times per frame,
// have fixed bounds the compiler unrolls.
template <int DegreeP, int DegreeQ>
CubicPolynomial MultiplyPolynomials(const CubicPolynomial& p, const CubicPolynomial& q) {
  using namespace cubic_polynomial_detail;
  static_assert(DegreeP >= 0 && DegreeQ >= 0 && DegreeP + DegreeQ <= 3,
                "the product must be of degree three or less");
  CubicPolynomial result = CubicPolynomial::Zero();
#pragma GCC unroll 20
  for (int i = kFirstOfDegree[DegreeP]; i < kMonomialCount; ++i) {
    if (p[i] == 0.0) continue;
#pragma GCC unroll 20
    for (int j = kFirstOfDegree[DegreeQ]; j < kMonomialCount; ++j) {
      result[kTables.product[i][j]] += p[i] * q[j];
    }
  }
  return result;
}

// The partial derivative of `p` with respect to variable 0 (x), 1 (y) or 2 (z).
CubicPolynomial DifferentiatePolynomial(const CubicPolynomial& p, int variable);

}  // namespace theia
