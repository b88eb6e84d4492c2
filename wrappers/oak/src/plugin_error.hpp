#pragma once

#include <stdexcept>
#include <string>

namespace quillmere::daiPlugin {

// An error the caller can correct (a configuration value, the device's answer): the text starts
// with "Quillmere SDK:  error: " (two blanks), which Python programs match on.
inline std::runtime_error pluginError(const std::string& message) {
  return std::runtime_error("Quillmere SDK:  error: " + message);
}

}  // namespace quillmere::daiPlugin
