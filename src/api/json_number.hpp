#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <type_traits>

namespace api {

// `value` as a number of type T, for documents that come from outside (a calibration, a dataset
// line): false, `out` untouched, when it is no number or T cannot hold it. The library's own
// conversion would be undefined for an out-of-range number (1e71 as an int); integers are cut
// toward zero as the library cuts them, and infinities pass to floating-point fields.
template <typename T>
bool jsonNumber(const nlohmann::json& value, T& out) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  if constexpr (std::is_integral_v<T>) {
    // Written so that NaN fails too.
    if (!(number > static_cast<double>(std::numeric_limits<T>::min()) - 1.0 &&
          number < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
      return false;
    }
    out = value.is_number_float() ? static_cast<T>(number) : value.get<T>();
  } else {
    if (std::isfinite(number) && std::abs(number) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(number);
  }
  return true;
}

}  // namespace api
