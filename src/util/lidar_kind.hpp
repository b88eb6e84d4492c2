#pragma once

#include <optional>
#include <string>

namespace util {

// Lidar kind of a model name as written in calibration documents and recorded datasets:
// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4. The whole name is compared, case-sensitively; any other name has
// none, and the caller reports it.
std::optional<int> findLidarKind(const std::string& model);

}  // namespace util
