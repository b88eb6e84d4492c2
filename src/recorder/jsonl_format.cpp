/*
 * Maps colour formats to and from the names used in a dataset's lines, and serializes a JSON value
 * compactly. The mapping is not symmetric: code 3 is written as "rgba" but read back as RGB.
 */
#include "recorder/jsonl_format.hpp"

#include "util/diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace recorder {

std::string colorFormatToJsonl(quillmere::ColorFormat colorFormat) {
  switch (static_cast<int>(colorFormat)) {
    case 0:
      return "none";
    case 1:
      return "gray";
    case 2:
      return "rgb";
    case 3:
    case 4:
      return "rgba";
    case 5:
    case 6:
      // The switch depends on util::fatal not returning, since there is no break and control would
      // otherwise run on into "gray16".
      util::fatal("BGR(A) color formats should not be used in JSONL");
    case 7:
      return "gray16";
    default:
      util::fatal("Unsupported recorder color format %d", static_cast<int>(colorFormat));
  }
}

quillmere::ColorFormat colorFormatFromJsonl(const std::string& name) {
  if (name == "gray") return quillmere::ColorFormat::GRAY;
  if (name == "rgb" || name == "rgba") return quillmere::ColorFormat::RGB;
  if (name == "gray16") return quillmere::ColorFormat::GRAY16;
  if (name == "none") return quillmere::ColorFormat::NONE;
  throw std::runtime_error("Unsupported recorder color format " + name);
}

std::string dumpJsonLine(const nlohmann::json& value) {
  return value.dump();
}

}  // namespace recorder
