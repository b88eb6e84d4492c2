#include "util/chi_square.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

namespace {

// P(X > x) for X chi-square with k degrees of freedom, from the closed forms of the upper
// incomplete gamma function at integer and half-integer orders: with y = x / 2,
// Q(1, y) = e^-y, Q(1/2, y) = erfc(sqrt y) and Q(a + 1, y) = Q(a, y) + y^a e^-y / Gamma(a + 1).
// All terms are positive, so long double carries it well below the table's tolerance.
long double chiSquareSurvival(int k, long double x) {
  const long double y = x / 2;
  long double order = k % 2 == 0 ? 1.0L : 0.5L;
  long double survival = k % 2 == 0 ? std::exp(-y) : std::erfc(std::sqrt(y));
  // y^order e^-y / Gamma(order + 1), the term that lifts the order by one.
  long double term = k % 2 == 0 ? y * std::exp(-y) : 2 * std::sqrt(y / M_PIl) * std::exp(-y);
  while (order < k / 2.0L) {
    survival += term;
    order += 1;
    term *= y / order;
  }
  return survival;
}

// The chi-square density at x, the derivative that turns a probability error into an x error.
long double chiSquareDensity(int k, long double x) {
  const long double halfK = k / 2.0L;
  return std::exp((halfK - 1) * std::log(x / 2) - x / 2 - std::lgamma(halfK)) / 2;
}

double relativeError(double value, double expected) {
  return std::abs(value - expected) / std::abs(expected);
}

constexpr double kTolerance = 1e-14;

}  // namespace

TEST(ChiSquare95Table, ZeroDegreesOfFreedomRejectsEveryPositiveDistance) {
  EXPECT_EQ(util::chiSquare95Table[0], 0.0);
}

// Entry 1 is the squared two-sided 5 % normal bound, entry 2 solves e^(-x/2) = 0.05.
TEST(ChiSquare95Table, MatchesClosedFormsForOneAndTwoDegrees) {
  // Newton on the normal upper tail 0.5 erfc(z / sqrt 2) = 0.025.
  long double z = 1.96L;
  for (int i = 0; i < 10; ++i) {
    const long double tail = std::erfc(z / std::sqrt(2.0L)) / 2;
    const long double density = std::exp(-z * z / 2) / std::sqrt(2 * M_PIl);
    z += (tail - 0.025L) / density;
  }
  EXPECT_LT(relativeError(util::chiSquare95Table[1], static_cast<double>(z * z)), kTolerance);
  EXPECT_LT(relativeError(util::chiSquare95Table[2], -2 * std::log(0.05)), kTolerance);
}

// Catches a literal mistyped, dropped or shifted by one row anywhere in the table.
TEST(ChiSquare95Table, EveryEntryIsTheQuantileOfItsDegreesOfFreedom) {
  for (int k = 1; k < static_cast<int>(util::chiSquare95Table.size()); ++k) {
    SCOPED_TRACE(k);
    const long double x = util::chiSquare95Table[k];
    // One Newton step from the entry estimates its distance to the exact quantile.
    const long double error = (chiSquareSurvival(k, x) - 0.05L) / chiSquareDensity(k, x);
    EXPECT_LT(std::abs(error / x), kTolerance) << "entry " << util::chiSquare95Table[k];
  }
}

TEST(ChiSquare95Table, AgreesWithPublishedValues) {
  struct Case {
    size_t degrees;
    double expected;
  };
  const Case cases[] = {
      {1, 3.841458820694124},
      {2, 5.991464547107981},
      {3, 7.814727903251177},
      {4, 9.487729036781154},
      {5, 11.07049769351635},
      {200, 233.9942688923248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    EXPECT_LT(relativeError(util::chiSquare95Table[c.degrees], c.expected), kTolerance);
  }
}

// Up to 200 degrees of freedom the quantile is the table's entry. Past the table it comes from the
// Wilson-Hilferty approximation: near the table's end it must agree with the exact entries, and
// further out with the exact quantile (found here by Newton steps), to its stated 2e-5.
TEST(ChiSquare95Quantile, UsesTheTableAndApproximatesBeyondIt) {
  for (size_t k : {0, 1, 57, 200}) {
    EXPECT_EQ(util::chiSquare95Quantile(k), util::chiSquare95Table[k]) << k;
  }
  auto approximation = [](int k) {
    const double a = 2.0 / (9.0 * k);
    return k * std::pow(1.0 - a + 1.6448536269514722 * std::sqrt(a), 3);
  };
  for (int k = 180; k <= 200; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(relativeError(approximation(k), util::chiSquare95Table[k]), 2e-5);
  }
  for (int k : {201, 250, 400, 1000}) {
    SCOPED_TRACE(k);
    long double exact = util::chiSquare95Quantile(k);
    for (int step = 0; step < 4; ++step) {
      exact += (chiSquareSurvival(k, exact) - 0.05L) / chiSquareDensity(k, exact);
    }
    EXPECT_LT(relativeError(util::chiSquare95Quantile(k), static_cast<double>(exact)), 2e-5);
  }
  EXPECT_GT(util::chiSquare95Quantile(201), util::chiSquare95Quantile(200));
}
