/*
 * Finds monomials by their exponents in the compile-time table and differentiates cubic
 * polynomials term by term through that lookup.
 */
#include "tracker/cubic_polynomial.hpp"

#include "util/diagnostics.hpp"

namespace theia {
namespace {

using cubic_polynomial_detail::kMonomialCount;
using cubic_polynomial_detail::kTables;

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

CubicPolynomial DifferentiatePolynomial(const CubicPolynomial& p, int variable) {
  QUILLMERE_CHECK(variable >= 0 && variable < 3);
  CubicPolynomial result = CubicPolynomial::Zero();
  for (int i = 0; i < kMonomialCount; ++i) {
    const int power = kTables.exponents[i][variable];
    // A monomial without the variable differentiates to zero, and lowering its exponent to -1
    // would make the lookup fatal.
    if (power == 0) continue;
    int lowered[3] = {kTables.exponents[i][0], kTables.exponents[i][1], kTables.exponents[i][2]};
    --lowered[variable];
    // For 5·x²y (entry 1) differentiated by x, this adds 2 · 5 = 10 to the entry of xy (11).
    result[CubicMonomialIndex(lowered[0], lowered[1], lowered[2])] += power * p[i];
  }
  return result;
}

}  // namespace theia
