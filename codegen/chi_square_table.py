#!/usr/bin/python3
"""Prints the literals of util::chiSquare95Table for src/util/chi_square.cpp.

Run by hand (/usr/bin/python3 codegen/chi_square_table.py), not by the build: the table is a
constant, and the build must not depend on mpmath.

Entry k (1 to 200) is the x with P(k/2, x/2) = 0.95, P being the regularised lower incomplete
gamma function; entry 0 is 0. The root is found with 50 significant digits and then rounded once
to the nearest double, so every printed literal is the correctly rounded quantile.
"""

import mpmath

MAX_DEGREES_OF_FREEDOM = 200
PROBABILITY = mpmath.mpf("0.95")


def quantile(k):
    def lower_tail_minus_target(x):
        return mpmath.gammainc(mpmath.mpf(k) / 2, 0, x / 2, regularized=True) - PROBABILITY

    # Wilson-Hilferty puts the start within a few percent of the root for every k here.
    z = mpmath.mpf("1.6448536269514722")
    start = k * (1 - mpmath.mpf(2) / (9 * k) + z * mpmath.sqrt(mpmath.mpf(2) / (9 * k))) ** 3
    root = mpmath.findroot(lower_tail_minus_target, start)
    # The secant solver stops on a step size: check the residual as well.
    assert abs(lower_tail_minus_target(root)) < mpmath.mpf(10)**-40, k
    return root


def main():
    mpmath.mp.dps = 50
    # Python reads a decimal string to the nearest double; 45 digits leave no double rounding.
    values = [0.0] + [
        float(mpmath.nstr(quantile(k), 45)) for k in range(1, MAX_DEGREES_OF_FREEDOM + 1)
    ]
    for value in values:
        literal = "%.17g" % value
        assert float(literal) == value
        if "." not in literal and "e" not in literal:
            literal += ".0"
        print("    %s," % literal)


if __name__ == "__main__":
    main()
