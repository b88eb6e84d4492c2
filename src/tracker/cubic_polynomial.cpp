#include "tracker/cubic_polynomial.hpp"

#include "util/diagnostics.hpp"

namespace theia {
namespace {

constexpr int kMonomialCount = 20;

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

constexpr MonomialTables kTables = makeMonomialTables();

// Index of the first monomial of degree at most `degree`.
int firstOfDegree(int degree) {
  constexpr int kFirst[4] = {19, 16, 10, 0};
  return kFirst[degree];
}

}  // namespace

int CubicMonomialIndex(int a, int b, int c) {
  for (int k = 0; k < kMonomialCount; ++k) {
    if (kTables.exponents[k][0] == a && kTables.exponents[k][1] == b &&
        kTables.exponents[k][2] == c) {
      return k;
    }
  }
  util::fatal("CubicMonomialIndex: x^%d y^%d z^%d is not a monomial of degree 3 or less", a, b, c);
}

CubicPolynomial MultiplyPolynomials(const CubicPolynomial& p,
                                    int degreeP,
                                    const CubicPolynomial& q,
                                    int degreeQ) {
  QUILLMERE_CHECK(degreeP >= 0 && degreeQ >= 0 && degreeP + degreeQ <= 3);
  CubicPolynomial result = CubicPolynomial::Zero();
  for (int i = firstOfDegree(degreeP); i < kMonomialCount; ++i) {
    if (p[i] == 0.0) continue;
    for (int j = firstOfDegree(degreeQ); j < kMonomialCount; ++j) {
      result[kTables.product[i][j]] += p[i] * q[j];
    }
  }
  return result;
}

CubicPolynomial DifferentiatePolynomial(const CubicPolynomial& p, int variable) {
  QUILLMERE_CHECK(variable >= 0 && variable < 3);
  CubicPolynomial result = CubicPolynomial::Zero();
  for (int i = 0; i < kMonomialCount; ++i) {
    const int power = kTables.exponents[i][variable];
    if (power == 0) continue;
    int lowered[3] = {kTables.exponents[i][0], kTables.exponents[i][1], kTables.exponents[i][2]};
    --lowered[variable];
    result[CubicMonomialIndex(lowered[0], lowered[1], lowered[2])] += power * p[i];
  }
  return result;
}

}  // namespace theia
