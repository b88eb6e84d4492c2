// The input is a configuration text, YAML or JSON as the target is built (CONFIGURATION_FORMAT):
// it is loaded into a parameter record as a session build does. What cannot be loaded must throw
// std::runtime_error naming the problem; anything else is a finding.
#include "api/builder_data.hpp"
#include "codegen/parameters.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  odometry::Parameters parameters;
  try {
    api::loadConfiguration(parameters,
                           std::string(reinterpret_cast<const char*>(data), size),
                           api::ConfigurationFormat::CONFIGURATION_FORMAT);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
