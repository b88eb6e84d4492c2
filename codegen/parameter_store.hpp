#pragma once

#include "util/text.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Holds the parameter text of one source (argument words, a YAML mapping or a JSON object of
// strings) until the loaders have read it, and remembers which keys they read, so that
// `checkUnused` can reject misspelt keys. Make one store per source: fill it, run the loaders,
// call `checkUnused`, destroy it. Texts are kept unchanged (no trimming, no case change) and only
// converted when a getter reads them. Used by one thread at a time; no lock.
//
// Errors: std::invalid_argument for a value that its getter cannot parse or a repeated argument
// key; std::runtime_error for a malformed argument word, an absent key or unused keys; yaml-cpp's
// and nlohmann-json's own exceptions for syntax errors and YAML values of the wrong kind. Nothing
// is rolled back after an error.
class ParameterStore {
 public:
  ParameterStore();
  ~ParameterStore();
  ParameterStore(const ParameterStore&) = delete;
  ParameterStore& operator=(const ParameterStore&) = delete;

  // Stores `value` under `key`. A repeated key throws std::invalid_argument "Got parameter `-key`
  // multiple times." unless the key allowDuplicateParameters was set before with the value "" or
  // "true" (which stores nothing); then the later value wins.
  void set(const std::string& key, const std::string& value);

  // Stores the words argv[1] to argv[argc - 1], each -key=value, -key (empty value) or the same
  // with more dashes. A word without a leading dash or with nothing after the dashes throws
  // std::runtime_error "invalid parameter <word>"; the words before it stay stored.
  void setFromCommandLine(int argc, char** argv);

  // Merges the entries of the first YAML document's top-level mapping; a key given again replaces
  // the earlier value. An empty, null or scalar document or an empty sequence adds nothing. Text
  // that is not YAML, a non-empty sequence or a key that is no name throws std::invalid_argument.
  void loadYaml(std::istream& stream);

  // Stores the members of one JSON object whose values must all be strings (numbers too are
  // written as strings: "maxTracks": "30"). null and [] add nothing; text after the first value
  // is not read. Text that is not JSON and any other value throw std::invalid_argument; members
  // that sort before the bad one stay stored.
  void loadJson(std::istream& stream);

  // Whether a source gave `key` (a YAML null value included). Does not count as reading it.
  bool has(const std::string& key) const;

  // When `key` is present: warns "the '<key>' parameter is deprecated" (with ": <message>" when
  // `message` is not empty) and counts the key as read. Its value is never converted.
  void warnDeprecated(const std::string& key, const std::string& message);

  // Typed reads. Argument and JSON text is parsed the way std::stoi, std::stof and std::stod read
  // it (leading blanks skipped, trailing rest ignored); YAML values convert as yaml-cpp does. A
  // key read counts as used even when its conversion fails.
  int getInt(const std::string& key);
  unsigned int getUnsigned(const std::string& key);  // text -1 gives 4294967295
  float getFloat(const std::string& key);
  double getDouble(const std::string& key);
  bool getBool(const std::string& key);           // text: "" and "true" are true, "false" is false
  std::string getString(const std::string& key);  // YAML null gives "null"

  // Comma-separated text, or a YAML sequence.
  std::vector<std::string> getStringVector(const std::string& key);
  std::vector<int> getIntVector(const std::string& key);
  std::vector<double> getDoubleVector(const std::string& key);

  // Keys present but not read, in ascending byte order.
  std::set<std::string> unusedKeys() const;

  // Throws std::runtime_error "invalid parameter(s): <key> <key>..." when any key is unused.
  virtual void checkUnused() const;

  // The read behind the scalar getters: text goes through `parser` (which reports bad text by
  // throwing a std::logic_error, rewritten as std::invalid_argument "invalid <typeWord> value for
  // <key>: <text>"), YAML through yaml-cpp's as<T>() (a value it cannot convert throws the same
  // message). An absent key throws std::runtime_error "key <key> not found". Instantiated for the
  // getters' types.
  template <typename T>
  T get(const std::string& key,
        const std::string& typeWord,
        const std::function<T(const std::string&)>& parser);

  // The same for lists: text is split at commas (see splitToVector), YAML must be a sequence.
  template <typename T>
  std::vector<T> getVector(const std::string& key,
                           const std::string& typeWord,
                           const std::function<T(const std::string&)>& elementParser);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

extern template int ParameterStore::get<int>(const std::string&,
                                             const std::string&,
                                             const std::function<int(const std::string&)>&);
extern template unsigned int ParameterStore::get<unsigned int>(
    const std::string&, const std::string&, const std::function<unsigned int(const std::string&)>&);
extern template float ParameterStore::get<float>(const std::string&,
                                                 const std::string&,
                                                 const std::function<float(const std::string&)>&);
extern template double ParameterStore::get<double>(
    const std::string&, const std::string&, const std::function<double(const std::string&)>&);
extern template bool ParameterStore::get<bool>(const std::string&,
                                               const std::string&,
                                               const std::function<bool(const std::string&)>&);
extern template std::string ParameterStore::get<std::string>(
    const std::string&, const std::string&, const std::function<std::string(const std::string&)>&);
extern template std::vector<std::string> ParameterStore::getVector<std::string>(
    const std::string&, const std::string&, const std::function<std::string(const std::string&)>&);
extern template std::vector<int> ParameterStore::getVector<int>(
    const std::string&, const std::string&, const std::function<int(const std::string&)>&);
extern template std::vector<double> ParameterStore::getVector<double>(
    const std::string&, const std::string&, const std::function<double(const std::string&)>&);

// Splits `text` the way std::getline reads it with `delimiter` (empty text: no element; a
// trailing delimiter adds no empty element; leading or doubled delimiters give empty pieces) and
// parses each piece, untrimmed, with `elementParser`, whose errors propagate unchanged.
template <typename T>
std::vector<T> splitToVector(const std::string& text,
                             char delimiter,
                             const std::function<T(const std::string&)>& elementParser) {
  std::vector<std::string> pieces;
  util::splitString(text, pieces, delimiter);
  std::vector<T> result;
  result.reserve(pieces.size());
  for (const std::string& piece : pieces) result.push_back(elementParser(piece));
  return result;
}
