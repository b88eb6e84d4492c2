#pragma once

#include <vector>

namespace util {

// The median of `values` (not empty): the upper middle one for an even count. Reorders them.
double median(std::vector<double>& values);

// Huber's weight of a residual's size against a threshold: 1 inside it, threshold / size beyond,
// so a residual past the threshold counts as if it were only that large.
double huberWeight(double size, double threshold);

}  // namespace util
