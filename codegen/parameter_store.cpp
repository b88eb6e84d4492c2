/*
 * Keeps argument and JSON texts in one map and YAML nodes in another, and converts a value only
 * when a getter asks for it. The typed getters hand a type word and a text parser to get or
 * getVector, which look in the text map first, so an argument or JSON value hides a YAML value of
 * the same key. These reads record the key in readKeys, and checkUnused compares that set with
 * both maps, so it has to run after the loaders.
 */
#include "codegen/parameter_store.hpp"

#include "util/diagnostics.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <istream>
#include <map>
#include <stdexcept>

namespace {

constexpr const char* kAllowDuplicatesKey = "allowDuplicateParameters";

// A YAML value as an error message shows it.
std::string nodeText(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  // A null node has no text, so a message about it ends after the colon.
  return "";
}

// std::stoi stops at the first character that does not fit, so "12abc" gives 12 and "3.7" gives 3.
// Text that does not start with a number throws std::invalid_argument.
int parseInt(const std::string& text) {
  return std::stoi(text);
}

// Read as a signed 32-bit number and taken bit for bit, as the argument words always were: -1 is
// the largest value and texts above 2147483647 are rejected.
unsigned int parseUnsigned(const std::string& text) {
  return static_cast<unsigned int>(std::stoi(text));
}

// Text beyond the range of float, such as 1e50, throws std::out_of_range and does not become
// infinity; parseDouble accepts the same text.
float parseFloat(const std::string& text) {
  return std::stof(text);
}

double parseDouble(const std::string& text) {
  return std::stod(text);
}

// A bare argument word (-useSlam) gives the empty text, which switches the key on.
bool parseBool(const std::string& text) {
  // The match is exact: "True", "1" and " true" all reach the exception below.
  if (text.empty() || text == "true") return true;
  if (text == "false") return false;
  throw std::invalid_argument("invalid bool value " + text);
}

// Returns the text as it is, so that strings can go through the same get and getVector as the
// numbers.
std::string parseString(const std::string& text) {
  return text;
}

}  // namespace

struct ParameterStore::State {
  // The merged top-level YAML mapping: key text to value node, the nodes shared with the parsed
  // documents. Kept as a map of its own rather than a YAML mapping node, whose lookups compare
  // every key in turn, so that loading a document that sets every key stays linear-logarithmic.
  std::map<std::string, YAML::Node> root;
  std::map<std::string, std::string> values;  // from argument words and JSON
  // Filled by the getters and by warnDeprecated. It holds names only, so one read covers a key
  // that both maps contain.
  std::set<std::string> readKeys;
  // Once set it stays set for the life of the store, and it affects only the calls to set that
  // follow.
  bool allowDuplicates = false;

  // The YAML value of `key`, or nullptr when no YAML source gave it.
  const YAML::Node* yamlValue(const std::string& key) const {
    const auto it = root.find(key);
    return it == root.end() ? nullptr : &it->second;
  }

  // The pointer leads into `values` and stays good while the entry exists, since std::map does not
  // move its elements; nullptr means that no argument or JSON text gave the key.
  const std::string* text(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
};

ParameterStore::ParameterStore() : state_(std::make_unique<State>()) {}

// Defined here, where State is complete: the header only declares it, and std::unique_ptr needs
// the full type to delete it.
ParameterStore::~ParameterStore() = default;

void ParameterStore::set(const std::string& key, const std::string& value) {
  // The switch is consumed here, so checkUnused does not see it. With another value, such as
  // "false", the key is stored like an ordinary one.
  if (key == kAllowDuplicatesKey && (value.empty() || value == "true")) {
    state_->allowDuplicates = true;
    return;
  }
  // Only the text map is searched, so a key that YAML also gave is no repeat; the text stored here
  // then takes precedence in get.
  if (!state_->allowDuplicates && state_->values.count(key) > 0) {
    throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
  }
  state_->values[key] = value;
}

void ParameterStore::setFromCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const size_t keyStart = word.find_first_not_of('-');
    // Position 0 means that the word has no leading dash; npos means that it is empty or made of
    // dashes only.
    if (keyStart == 0 || keyStart == std::string::npos) {
      throw std::runtime_error("invalid parameter " + word);
    }
    // The split is at the first equals sign after the key starts, so --name=a=-b stores "a=-b"
    // under "name". The words -name= and -name both store the empty text.
    const size_t equals = word.find('=', keyStart);
    if (equals == std::string::npos) {
      set(word.substr(keyStart), "");
    } else {
      set(word.substr(keyStart, equals - keyStart), word.substr(equals + 1));
    }
  }
}

void ParameterStore::loadYaml(std::istream& stream) {
  YAML::Node document;
  try {
    document = YAML::Load(stream);
  } catch (const YAML::Exception& error) {
    throw std::invalid_argument(std::string("the configuration is not valid YAML: ") +
                                error.what());
  }
  // Iterating a scalar or null document visits nothing.
  if (document.IsSequence() && document.size() > 0) {
    throw std::invalid_argument("the YAML configuration must map keys to values, not be a list");
  }
  for (const auto& entry : document) {
    // Entries visited before a bad key are already merged into root and stay there when this
    // throws.
    if (!entry.first.IsScalar() && !entry.first.IsNull()) {
      throw std::invalid_argument("the YAML configuration has a key that is not a name: " +
                                  nodeText(entry.first));
    }
    // Erase, then insert: assigning one YAML::Node to another writes through into the node that
    // the earlier document holds instead of replacing the handle. A null key reads "null".
    const std::string key = entry.first.as<std::string>();
    state_->root.erase(key);
    state_->root.emplace(key, entry.second);
  }
}

void ParameterStore::loadJson(std::istream& stream) {
  nlohmann::json document;
  try {
    stream >> document;
  } catch (const nlohmann::json::exception&) {
    // An empty stream ends here too, because JSON needs at least one value, whereas loadYaml takes
    // empty text as a document without entries.
    throw std::invalid_argument("the configuration is not valid JSON");
  }
  if (document.is_null() || (document.is_array() && document.empty())) return;
  if (!document.is_object()) {
    throw std::invalid_argument(
        std::string("JSON parameters must be one object of string values, got ") +
        document.type_name());
  }
  // A parsed object holds each key once, so set can report a repeat here only for a key that an
  // earlier call stored.
  for (const auto& member : document.items()) {
    if (!member.value().is_string()) {
      throw std::invalid_argument("JSON parameter " + member.key() + " holds a " +
                                  member.value().type_name() +
                                  "; values must be JSON strings, e.g. \"30\" or \"true\"");
    }
    set(member.key(), member.value().get<std::string>());
  }
}

bool ParameterStore::has(const std::string& key) const {
  return state_->text(key) != nullptr || state_->yamlValue(key) != nullptr;
}

void ParameterStore::warnDeprecated(const std::string& key, const std::string& message) {
  if (!has(key)) return;
  util::warn("the '%s' parameter is deprecated%s%s\n",
             key.c_str(),
             message.empty() ? "" : ": ",
             message.c_str());
  // Marking the key as read leaves the user with the warning alone; otherwise checkUnused would
  // reject the key as well.
  state_->readKeys.insert(key);
}

template <typename T>
T ParameterStore::get(const std::string& key,
                      const std::string& typeWord,
                      const std::function<T(const std::string&)>& parser) {
  if (const std::string* text = state_->text(key)) {
    state_->readKeys.insert(key);
    try {
      return parser(*text);
    } catch (const std::logic_error&) {
      // std::invalid_argument and std::out_of_range both derive from std::logic_error, so
      // malformed and too large numbers end in the same message: getInt on 99999999999 reports an
      // invalid integer value.
      throw std::invalid_argument("invalid " + typeWord + " value for " + key + ": " + *text);
    }
  }
  const YAML::Node* value = state_->yamlValue(key);
  // There is no default value, so a caller with an optional key has to ask has first.
  if (value == nullptr) throw std::runtime_error("key " + key + " not found");
  state_->readKeys.insert(key);
  try {
    // The parser plays no part for YAML, so the two sources can accept different spellings:
    // yaml-cpp reads yes as a bool, while parseBool rejects it.
    return value->as<T>();
  } catch (const YAML::Exception&) {
    throw std::invalid_argument("invalid " + typeWord + " value for " + key + ": " +
                                nodeText(*value));
  }
}

template <typename T>
std::vector<T> ParameterStore::getVector(
    const std::string& key,
    const std::string& typeWord,
    const std::function<T(const std::string&)>& elementParser) {
  if (const std::string* text = state_->text(key)) {
    state_->readKeys.insert(key);
    try {
      // One bad piece rejects the whole list: for integers "1,,2" fails at the empty middle piece,
      // while "1,2," gives two elements and empty text gives an empty list.
      return splitToVector<T>(*text, ',', elementParser);
    } catch (const std::logic_error&) {
      throw std::invalid_argument("invalid " + typeWord + " value for std::vector<" + key +
                                  ">: " + *text);
    }
  }
  const YAML::Node* value = state_->yamlValue(key);
  if (value == nullptr) throw std::runtime_error("key " + key + " not found");
  state_->readKeys.insert(key);
  // A single YAML value does not stand for a list of one, although the text "5" does. Null and
  // mapping nodes pass this test and fail in the conversion below.
  if (value->IsScalar()) {
    throw std::invalid_argument(key + " takes a list such as [1, 2], not the value " +
                                value->Scalar());
  }
  try {
    return value->as<std::vector<T>>();
  } catch (const YAML::Exception&) {
    throw std::invalid_argument("invalid " + typeWord + " value for std::vector<" + key +
                                ">: " + nodeText(*value));
  }
}

// Other files see only the template's declaration, so a type they use with get or getVector needs
// an instantiation here, or the program does not link.
template int ParameterStore::get<int>(const std::string&,
                                      const std::string&,
                                      const std::function<int(const std::string&)>&);
template unsigned int ParameterStore::get<unsigned int>(
    const std::string&, const std::string&, const std::function<unsigned int(const std::string&)>&);
template float ParameterStore::get<float>(const std::string&,
                                          const std::string&,
                                          const std::function<float(const std::string&)>&);
template double ParameterStore::get<double>(const std::string&,
                                            const std::string&,
                                            const std::function<double(const std::string&)>&);
template bool ParameterStore::get<bool>(const std::string&,
                                        const std::string&,
                                        const std::function<bool(const std::string&)>&);
template std::string ParameterStore::get<std::string>(
    const std::string&, const std::string&, const std::function<std::string(const std::string&)>&);
template std::vector<std::string> ParameterStore::getVector<std::string>(
    const std::string&, const std::string&, const std::function<std::string(const std::string&)>&);
template std::vector<int> ParameterStore::getVector<int>(
    const std::string&, const std::string&, const std::function<int(const std::string&)>&);
template std::vector<double> ParameterStore::getVector<double>(
    const std::string&, const std::string&, const std::function<double(const std::string&)>&);

// In this and the following getters the type word only serves error messages, and the parser only
// handles argument and JSON text.
int ParameterStore::getInt(const std::string& key) {
  return get<int>(key, "integer", parseInt);
}

unsigned int ParameterStore::getUnsigned(const std::string& key) {
  return get<unsigned int>(key, "unsigned", parseUnsigned);
}

float ParameterStore::getFloat(const std::string& key) {
  return get<float>(key, "float", parseFloat);
}

double ParameterStore::getDouble(const std::string& key) {
  return get<double>(key, "double", parseDouble);
}

bool ParameterStore::getBool(const std::string& key) {
  return get<bool>(key, "boolean", parseBool);
}

std::string ParameterStore::getString(const std::string& key) {
  return get<std::string>(key, "string", parseString);
}

std::vector<std::string> ParameterStore::getStringVector(const std::string& key) {
  return getVector<std::string>(key, "string", parseString);
}

std::vector<int> ParameterStore::getIntVector(const std::string& key) {
  return getVector<int>(key, "int", parseInt);
}

std::vector<double> ParameterStore::getDoubleVector(const std::string& key) {
  return getVector<double>(key, "double", parseDouble);
}

std::set<std::string> ParameterStore::unusedKeys() const {
  std::set<std::string> unused;
  for (const auto& [key, value] : state_->values) {
    if (state_->readKeys.count(key) == 0) unused.insert(key);
  }
  // Only top-level YAML names are tracked; keys inside a nested mapping are not looked at.
  for (const auto& [key, value] : state_->root) {
    if (state_->readKeys.count(key) == 0) unused.insert(key);
  }
  return unused;
}

// Collects all unread keys into one message, so that several misspelt names show up in a single
// run.
void ParameterStore::checkUnused() const {
  const std::set<std::string> unused = unusedKeys();
  if (unused.empty()) return;
  std::string message = "invalid parameter(s):";
  for (const std::string& key : unused) message += " " + key;
  throw std::runtime_error(message);
}
