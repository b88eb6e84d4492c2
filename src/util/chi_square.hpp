#pragma once

#include <array>
#include <cstddef>

namespace util {

// chiSquare95Table[k] is the 0.95 quantile of the chi-square distribution with k degrees of
// freedom, for k = 0 to 200 (entry 0 is 0, so a gate at zero rows rejects every positive
// distance). Gates compare a squared Mahalanobis distance with the entry for the residual's row
// count; a residual of more than 200 rows is outside the table and must not index it.
// Constant-initialised, so it is valid before any other static initialiser runs.
extern const std::array<double, 201> chiSquare95Table;

// The 0.95 quantile for any number of degrees of freedom: the table's entry up to 200, beyond it
// the Wilson-Hilferty approximation k (1 - 2/(9k) + z √(2/(9k)))³, z the 0.95 normal quantile,
// whose relative error is below 2e-5 there and shrinks as k grows.
double chiSquare95Quantile(std::size_t degreesOfFreedom);

}  // namespace util
