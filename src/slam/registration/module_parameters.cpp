/*
 * Turns a module's text settings into typed values. The constructor lays down the defaults and
 * then overwrites them with the given texts, so the list of defaults also decides which names are
 * accepted. Conversion waits until real, integer or flag asks for a value; a malformed text throws
 * there, not in the constructor.
 */
#include "slam/registration/module_parameters.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace registration {

namespace {

template <typename T>
bool parseWhole(const std::string& text, T& value) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream >> value;
  // The whole text must be used up: "0.5m" leaves "m" behind and is refused, as is a trailing
  // space. A value too large for T, such as 1e99 for a float, sets the fail state and is refused
  // too.
  return !stream.fail() && stream.peek() == std::char_traits<char>::eof();
}

}  // namespace

std::string parameterText(float value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

std::string parameterText(std::int64_t value) {
  return std::to_string(value);
}

ParameterReader::ParameterReader(std::string module,
                                 const ModuleParameters& given,
                                 std::vector<std::pair<std::string, std::string>> defaults)
    : module_(std::move(module)) {
  for (auto& [name, text] : defaults) values_[name] = std::move(text);
  for (const auto& [name, text] : given) {
    auto known = values_.find(name);
    if (known == values_.end()) {
      throw std::invalid_argument(module_ + " has no setting \"" + name + "\"");
    }
    known->second = text;
  }
}

const std::string& ParameterReader::text(const std::string& name) const {
  // Throws std::out_of_range when a module asks for a name it gave no default for.
  return values_.at(name);
}

float ParameterReader::real(const std::string& name) const {
  float value = 0.0f;
  if (!parseWhole(text(name), value)) {
    throw std::invalid_argument(module_ + " setting \"" + name + "\" is no number: \"" +
                                text(name) + "\"");
  }
  return value;
}

std::int64_t ParameterReader::integer(const std::string& name) const {
  long long value = 0;
  if (!parseWhole(text(name), value)) {
    throw std::invalid_argument(module_ + " setting \"" + name + "\" is no integer: \"" +
                                text(name) + "\"");
  }
  return value;
}

bool ParameterReader::flag(const std::string& name) const {
  const std::string& value = text(name);
  // Compares the exact text, so "true" and "01" are refused.
  if (value != "0" && value != "1") {
    throw std::invalid_argument(module_ + " setting \"" + name + "\" must be 0 or 1, not \"" +
                                value + "\"");
  }
  return value == "1";
}

}  // namespace registration
