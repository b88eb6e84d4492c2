/*
 * Selects a median by partial reordering and turns residual sizes into weights, without keeping
 * any state.
 */
#include "util/robust_statistics.hpp"

#include <algorithm>
#include <cstddef>

namespace util {

double median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  // Four values give index 2, the third smallest.
  return *middle;
}

double huberWeight(double size, double threshold) {
  return size <= threshold ? 1.0 : threshold / size;
}

}  // namespace util
