#pragma once

#include <array>

namespace util {

// chiSquare95Table[k] is the 0.95 quantile of the chi-square distribution with k degrees of
// freedom, for k = 0 to 200 (entry 0 is 0, so a gate at zero rows rejects every positive
// distance). Gates compare a squared Mahalanobis distance with the entry for the residual's row
// count; a residual of more than 200 rows is outside the table and must not index it.
// Constant-initialised, so it is valid before any other static initialiser runs.
extern const std::array<double, 201> chiSquare95Table;

}  // namespace util
