#pragma once

#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

// The value `text` of a benchmark's option `name`, read whole as a `Number` in [low, high]. Text
// that is no such number, or one outside the range, throws std::runtime_error
// "<name> needs <what>, got "<text>"".
template <typename Number>
Number numberArgument(const std::string& name,
                      const std::string& text,
                      Number low,
                      Number high,
                      const std::string& what) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !(value >= low && value <= high)) {
    throw std::runtime_error(name + " needs " + what + ", got \"" + text + "\"");
  }
  return value;
}

// The same over every finite value of `Number`.
template <typename Number>
Number numberArgument(const std::string& name, const std::string& text, const std::string& what) {
  return numberArgument(
      name, text, std::numeric_limits<Number>::lowest(), std::numeric_limits<Number>::max(), what);
}

}  // namespace support
