#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace registration {

// A module's settings as texts by name.
using ModuleParameters = std::map<std::string, std::string>;

// The text of a setting: a float as a stream writes it in the classic locale with six significant
// digits (0.1f gives "0.1"), an integer in plain decimal.
std::string parameterText(float value);
std::string parameterText(std::int64_t value);

// Reads one module's settings: each name either given or taken from its default. Names the
// module does not know and texts that are not wholly a number of the kind asked for throw
// std::invalid_argument naming the module, the setting and the text.
class ParameterReader {
 public:
  ParameterReader(std::string module,
                  const ModuleParameters& given,
                  std::vector<std::pair<std::string, std::string>> defaults);

  float real(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;
  // "0" or "1".
  bool flag(const std::string& name) const;

 private:
  const std::string& text(const std::string& name) const;

  std::string module_;
  ModuleParameters values_;
};

}  // namespace registration
