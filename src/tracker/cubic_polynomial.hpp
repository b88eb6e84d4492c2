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

// The product of `p`, of degree at most `degreeP`, and `q`, of degree at most `degreeQ`; the
// degrees must add up to at most three.
CubicPolynomial MultiplyPolynomials(const CubicPolynomial& p,
                                    int degreeP,
                                    const CubicPolynomial& q,
                                    int degreeQ);

// The partial derivative of `p` with respect to variable 0 (x), 1 (y) or 2 (z).
CubicPolynomial DifferentiatePolynomial(const CubicPolynomial& p, int variable);

}  // namespace theia
