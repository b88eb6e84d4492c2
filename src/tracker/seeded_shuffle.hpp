#pragma once

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

// Fisher-Yates pass from the last element down: element i swaps with element r mod (i + 1), r the
// engine's next 32-bit output. Written out rather than std::shuffle, whose draws depend on the
// standard library, so that a seed gives the same order everywhere. Lists of fewer than two
// elements draw nothing.
template <typename T>
void seededShuffle(std::vector<T>& items, std::mt19937& engine) {
  using std::swap;
  for (std::size_t i = items.size(); i-- > 1;) {
    const std::size_t j = static_cast<std::size_t>(engine()) % (i + 1);
    swap(items[i], items[j]);
  }
}

}  // namespace tracker
