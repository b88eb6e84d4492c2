#include "util/lidar_kind.hpp"

#include <iterator>

namespace util {

namespace {

// The kind is the index: stored parameters and recorded datasets rely on these numbers.
constexpr const char* kModelNames[] = {
    "Livox MID-70",
    "Ouster OS0-64",
    "Hesai PandarXT-32",
    "RoboSense M1",
    "RoboSense M1 XYZIRT",
};

}  // namespace

std::optional<int> findLidarKind(const std::string& model) {
  for (int kind = 0; kind < static_cast<int>(std::size(kModelNames)); ++kind) {
    if (model == kModelNames[kind]) return kind;
  }
  return std::nullopt;
}

}  // namespace util
