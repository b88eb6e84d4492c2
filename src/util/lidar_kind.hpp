#pragma once

#include <optional>
#include <string>

namespace util {

// Lidar kind of a model name as written in calibration documents and recorded datasets:
// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4. The whole name is compared, case-sensitively; any other name is fatal.
int lidarKindFromName(const std::string& model);

// As lidarKindFromName, but none for a name outside the table, for callers that report the
// error themselves.
std::optional<int> findLidarKind(const std::string& model);

}  // namespace util
