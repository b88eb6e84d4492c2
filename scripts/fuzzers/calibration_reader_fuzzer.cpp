// The input is a calibration document: it is read and its cameras checked as a session build
// does. What cannot be used must throw std::runtime_error; anything else is a finding.
#include "api/calibration.hpp"
#include "api/camera_set.hpp"
#include "codegen/command_line_parameters.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CommandLineParameters holder;
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    api::parseCalibrationJson(holder, stream);
    const std::vector<double> scales(holder.cameras.size(), 1.0);
    odometry::Parameters parameters = holder;
    api::createCameraSet(holder.cameras, scales, parameters);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
