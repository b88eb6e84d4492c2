#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace support {

// The key and value of a benchmark's "--set KEY=VALUE" argument; throws std::runtime_error when
// there is no '=' or no key before it.
inline std::pair<std::string, std::string> splitSetting(const std::string& setting) {
  const std::size_t equals = setting.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw std::runtime_error("--set needs KEY=VALUE, got \"" + setting + "\"");
  }
  return {setting.substr(0, equals), setting.substr(equals + 1)};
}

}  // namespace support
