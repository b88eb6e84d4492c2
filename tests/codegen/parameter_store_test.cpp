/*
 * Tests ParameterStore, which gathers keys and values from argument words, YAML and JSON and hands
 * them out through typed getters. Conversion happens when a getter is called and depends on the
 * source, so "010" reads as 10 from argument text and as 8 from YAML. Reading a key also marks it
 * as used, whether or not the conversion succeeds, and checkUnused then reports the keys left
 * over; a caller therefore loads, reads and checks in that order. Most tests are tables of inputs
 * with the expected texts or exception message, and several also look at what was stored before a
 * failure.
 */
#include "codegen/parameter_store.hpp"

#include "support/argument_words.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::Throws;
using testing::ThrowsMessage;

using Texts = std::map<std::string, std::string>;

// Reads every key of `store` as text, which also marks it read.
Texts readAllAsText(ParameterStore& store) {
  Texts texts;
  // Works for scalar values, since getString refuses a YAML list, and finds just the keys not read
  // before. The set is walked while keys are being marked read, so unusedKeys has to return a set
  // that this does not change.
  for (const std::string& key : store.unusedKeys()) texts[key] = store.getString(key);
  return texts;
}

void loadYamlText(ParameterStore& store, const std::string& text) {
  std::istringstream stream(text);
  store.loadYaml(stream);
}

void loadJsonText(ParameterStore& store, const std::string& text) {
  std::istringstream stream(text);
  store.loadJson(stream);
}

TEST(ParameterStore, SplitsArgumentWordsIntoKeysAndValues) {
  struct Case {
    std::vector<std::string> words;
    Texts expected;
  };
  // The key starts after the leading dashes, be it one or three, and ends at the first '=', so
  // -a=b=c gives key a with text b=c. A word without '=' is stored with empty text, and -=5 stores
  // an empty key.
  const Case cases[] = {
      {{"-maxTracks=30"}, {{"maxTracks", "30"}}},
      {{"--maxTracks=30"}, {{"maxTracks", "30"}}},
      {{"-useSlam"}, {{"useSlam", ""}}},
      {{"-a=b=c"}, {{"a", "b=c"}}},
      {{"---vf=x y"}, {{"vf", "x y"}}},
      {{"-x="}, {{"x", ""}}},
      {{"-=5"}, {{"", "5"}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ArgumentWords words(c.words);
    ParameterStore store;
    store.setFromCommandLine(words.argc(), words.argv());
    EXPECT_EQ(readAllAsText(store), c.expected);
  }
}

TEST(ParameterStore, NothingIsStoredWithoutWordsAfterTheProgramName) {
  ParameterStore store;
  // Two forms of an empty command line are tried: no argv at all, so it must not be touched, and
  // the program name alone.
  store.setFromCommandLine(0, nullptr);
  ArgumentWords programOnly({});
  store.setFromCommandLine(programOnly.argc(), programOnly.argv());
  EXPECT_TRUE(store.unusedKeys().empty());
}

TEST(ParameterStore, RejectsMalformedAndRepeatedArgumentWords) {
  struct Case {
    std::vector<std::string> words;
    bool runtimeError;  // else std::invalid_argument
    const char* message;
    // Words are stored as they are read, so those before the bad one stay in the store.
    Texts storedBefore;
  };
  // A word needs a key or an '=' after its dashes: "--" is refused although -=5 above is accepted.
  // Dashes are dropped before keys are compared, so --x and ---x repeat the same key. The switch
  // allowDuplicateParameters acts from its place onward, so after the second -x it comes too late,
  // and with the value false it is stored as an ordinary key.
  const Case cases[] = {
      {{"maxTracks=30"}, true, "invalid parameter maxTracks=30", {}},
      {{"-"}, true, "invalid parameter -", {}},
      {{"--"}, true, "invalid parameter --", {}},
      {{""}, true, "invalid parameter ", {}},
      {{"-a=1", "b"}, true, "invalid parameter b", {{"a", "1"}}},
      {{"-x=1", "-x=2"}, false, "Got parameter `-x` multiple times.", {{"x", "1"}}},
      {{"--x=1", "---x"}, false, "Got parameter `-x` multiple times.", {{"x", "1"}}},
      {{"-x=1", "-x=2", "-allowDuplicateParameters"},
       false,
       "Got parameter `-x` multiple times.",
       {{"x", "1"}}},
      {{"-allowDuplicateParameters=false", "-x=1", "-x=2"},
       false,
       "Got parameter `-x` multiple times.",
       {{"allowDuplicateParameters", "false"}, {"x", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ArgumentWords words(c.words);
    ParameterStore store;
    const auto fill = [&] { store.setFromCommandLine(words.argc(), words.argv()); };
    if (c.runtimeError) {
      EXPECT_THAT(fill, ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    } else {
      EXPECT_THAT(fill, ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
    EXPECT_EQ(readAllAsText(store), c.storedBefore);
  }
}

TEST(ParameterStore, AllowDuplicateParametersLetsLaterWordsReplaceEarlierOnes) {
  for (const char* allow : {"-allowDuplicateParameters", "--allowDuplicateParameters=true"}) {
    SCOPED_TRACE(allow);
    // The switch stands before the first repeat. From there x goes from 1 to 2 to 3, and the last
    // word wins.
    ArgumentWords words({"-x=1", allow, "-x=2", "-y", "-x=3"});
    ParameterStore store;
    store.setFromCommandLine(words.argc(), words.argv());
    // The switch itself is no key, so nothing is left over for the unused-key check.
    EXPECT_EQ(readAllAsText(store), (Texts{{"x", "3"}, {"y", ""}}));
  }
}

// How each getter reads a value, shown as text so that one table covers every type.
using Read = std::string (*)(ParameterStore&, const std::string&);

std::string showNumber(double value) {
  std::ostringstream out;
  // 17 significant digits tell any two doubles apart, and trailing zeros are dropped, so 0.25
  // shows as 0.25. A float is widened first: one holding 0.1 would show as 0.10000000149011612.
  out.precision(17);
  out << value;
  return out.str();
}

template <typename T>
std::string showList(const std::vector<T>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    // PrintToString puts strings in quotes, which makes empty pieces and blanks visible: ",a, b,"
    // is shown as [""|"a"|" b"]. The bar keeps the separators apart from commas in the values.
    text += (i > 0 ? "|" : "") + std::string(testing::PrintToString(values[i]));
  }
  return text + "]";
}

// These adapters give the nine getters one signature, so a table row can name a getter by function
// pointer and compare its result as text.
std::string readInt(ParameterStore& s, const std::string& k) {
  return std::to_string(s.getInt(k));
}
std::string readUnsigned(ParameterStore& s, const std::string& k) {
  // Picks the unsigned overload of to_string, so a text value of -1 shows as 4294967295 and not as
  // -1.
  return std::to_string(s.getUnsigned(k));
}
std::string readFloat(ParameterStore& s, const std::string& k) {
  return showNumber(s.getFloat(k));
}
std::string readDouble(ParameterStore& s, const std::string& k) {
  return showNumber(s.getDouble(k));
}
std::string readBool(ParameterStore& s, const std::string& k) {
  return s.getBool(k) ? "true" : "false";
}
std::string readString(ParameterStore& s, const std::string& k) {
  return s.getString(k);
}
std::string readInts(ParameterStore& s, const std::string& k) {
  return showList(s.getIntVector(k));
}
std::string readDoubles(ParameterStore& s, const std::string& k) {
  return showList(s.getDoubleVector(k));
}
std::string readStrings(ParameterStore& s, const std::string& k) {
  return showList(s.getStringVector(k));
}

// TEXT values come in through `set`, YAML values through the YAML loader; the getters convert the
// two by different rules.
enum class Source { TEXT, YAML };
enum class Outcome { VALUE, INVALID_ARGUMENT };

TEST(ParameterStore, ConvertsValuesByTypeAndSource) {
  struct Case {
    Source source;
    const char* key;
    const char* value;
    Read read;
    Outcome outcome;
    const char* expected;  // the value read, or the exception's message
  };
  const Outcome V = Outcome::VALUE;
  const Outcome BAD = Outcome::INVALID_ARGUMENT;
  const Source T = Source::TEXT;
  const Source Y = Source::YAML;
  // As text, maxMapSize takes -1, which wraps to 4294967295, but refuses 4294967295 itself because
  // it does not fit a signed int; YAML does the reverse. A comma at the end of a text list adds no
  // piece, while an empty piece in front or between is kept, which a string list accepts and a
  // number list refuses. Failures inside a list name the key as std::vector<key>, and a YAML list
  // is shown in messages as "a list", not by its content.
  const Case cases[] = {
      // Integers: std::stoi reads a decimal prefix; yaml-cpp wants the whole scalar and knows
      // octal and hexadecimal.
      {T, "maxTracks", "12abc", readInt, V, "12"},
      {T, "maxTracks", " 42", readInt, V, "42"},
      {T, "maxTracks", "010", readInt, V, "10"},
      {T, "maxTracks", "-2147483648", readInt, V, "-2147483648"},
      {T, "maxTracks", "abc", readInt, BAD, "invalid integer value for maxTracks: abc"},
      {T,
       "maxTracks",
       "2147483648",
       readInt,
       BAD,
       "invalid integer value for maxTracks: 2147483648"},
      {T, "maxTracks", "", readInt, BAD, "invalid integer value for maxTracks: "},
      {Y, "maxTracks", "010", readInt, V, "8"},
      {Y, "maxTracks", "0x10", readInt, V, "16"},
      {Y, "maxTracks", "12abc", readInt, BAD, "invalid integer value for maxTracks: 12abc"},
      {Y, "maxTracks", "", readInt, BAD, "invalid integer value for maxTracks: "},
      {Y, "maxTracks", "[1]", readInt, BAD, "invalid integer value for maxTracks: a list"},
      // Unsigned: the signed reading taken bit for bit.
      {T, "maxMapSize", "-1", readUnsigned, V, "4294967295"},
      {T, "maxMapSize", "2147483647", readUnsigned, V, "2147483647"},
      {T,
       "maxMapSize",
       "4294967295",
       readUnsigned,
       BAD,
       "invalid unsigned value for maxMapSize: 4294967295"},
      {Y, "maxMapSize", "4294967295", readUnsigned, V, "4294967295"},
      {Y, "maxMapSize", "-1", readUnsigned, BAD, "invalid unsigned value for maxMapSize: -1"},
      // Floating point: the C library's forms, out-of-range values rejected.
      {T, "visualR", "0.25rest", readDouble, V, "0.25"},
      {T, "visualR", "0x1p-2", readDouble, V, "0.25"},
      {T, "visualR", "-INF", readDouble, V, "-inf"},
      {T, "visualR", "1e-400", readDouble, BAD, "invalid double value for visualR: 1e-400"},
      {T, "visualR", "x1", readDouble, BAD, "invalid double value for visualR: x1"},
      {T, "aeMinDeltaTime", "0.5", readFloat, V, "0.5"},
      {T, "aeMinDeltaTime", "1e39", readFloat, BAD, "invalid float value for aeMinDeltaTime: 1e39"},
      {Y, "aeMinDeltaTime", "-.Inf", readFloat, V, "-inf"},
      {Y, "visualR", ".inf", readDouble, V, "inf"},
      {Y, "visualR", "0.5x", readDouble, BAD, "invalid double value for visualR: 0.5x"},
      // Booleans: text knows only "", true and false; YAML has its own words.
      {T, "useSlam", "", readBool, V, "true"},
      {T, "useSlam", "true", readBool, V, "true"},
      {T, "useSlam", "false", readBool, V, "false"},
      {T, "useSlam", "True", readBool, BAD, "invalid boolean value for useSlam: True"},
      {T, "useSlam", "1", readBool, BAD, "invalid boolean value for useSlam: 1"},
      {Y, "useSlam", "True", readBool, V, "true"},
      {Y, "useSlam", "false", readBool, V, "false"},
      {Y, "useSlam", "maybe", readBool, BAD, "invalid boolean value for useSlam: maybe"},
      // Strings are kept as given; a YAML null reads as "null".
      {T, "vf", " a, b ", readString, V, " a, b "},
      {Y, "mapSavePath", "", readString, V, "null"},
      {Y, "mapSavePath", "~", readString, V, "null"},
      {Y, "mapSavePath", "[a]", readString, BAD, "invalid string value for mapSavePath: a list"},
      // Lists: text split at commas like std::getline, YAML only as sequences.
      {T, "targetFrameWidth", "1,2,3", readInts, V, "[1|2|3]"},
      {T, "targetFrameWidth", "", readInts, V, "[]"},
      {T, "targetFrameWidth", "1,2,", readInts, V, "[1|2]"},
      {T,
       "targetFrameWidth",
       "1,,2",
       readInts,
       BAD,
       "invalid int value for std::vector<targetFrameWidth>: 1,,2"},
      {T,
       "targetFrameWidth",
       ",1",
       readInts,
       BAD,
       "invalid int value for std::vector<targetFrameWidth>: ,1"},
      {T, "initialBGA", "0.5,-1e3", readDoubles, V, "[0.5|-1000]"},
      // Each piece is read like std::stod, which stops at ';'.
      {T, "initialBGA", "0.5;1", readDoubles, V, "[0.5]"},
      {T,
       "initialBGA",
       "a",
       readDoubles,
       BAD,
       "invalid double value for std::vector<initialBGA>: a"},
      {T, "names", ",a, b,", readStrings, V, "[\"\"|\"a\"|\" b\"]"},
      {Y, "targetFrameWidth", "[1, 2]", readInts, V, "[1|2]"},
      {Y, "targetFrameWidth", "[]", readInts, V, "[]"},
      {Y,
       "targetFrameWidth",
       "1,2",
       readInts,
       BAD,
       "targetFrameWidth takes a list such as [1, 2], not the value 1,2"},
      {Y,
       "targetFrameWidth",
       "[1, x]",
       readInts,
       BAD,
       "invalid int value for std::vector<targetFrameWidth>: a list"},
      {Y, "initialBGA", "[0.5, .inf]", readDoubles, V, "[0.5|inf]"},
      {Y, "names", "[a, 'b c']", readStrings, V, "[\"a\"|\"b c\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source == T ? "text " : "YAML ") + c.key + " = '" + c.value + "'");
    ParameterStore store;
    if (c.source == T) {
      store.set(c.key, c.value);
    } else {
      // The value becomes part of the YAML source, so brackets make a sequence, and nothing after
      // the colon makes a null.
      loadYamlText(store, std::string(c.key) + ": " + c.value);
    }
    ASSERT_TRUE(store.has(c.key));
    // Deferred in a lambda, because loading has already succeeded by now and a bad value is
    // reported by the getter call.
    const auto read = [&] { return c.read(store, c.key); };
    switch (c.outcome) {
      case Outcome::VALUE:
        EXPECT_EQ(read(), c.expected);
        break;
      case Outcome::INVALID_ARGUMENT:
        EXPECT_THAT(read, ThrowsMessage<std::invalid_argument>(StrEq(c.expected)));
        break;
    }
    // Read, even when the conversion failed: the failure is reported, not an unused key.
    EXPECT_TRUE(store.unusedKeys().empty());
  }
}

TEST(ParameterStore, EveryGetterReportsAnAbsentKey) {
  ParameterStore store;
  loadYamlText(store, "other: 1");
  store.set("another", "2");
  const Read reads[] = {
      readInt,
      readUnsigned,
      readFloat,
      readDouble,
      readBool,
      readString,
      readInts,
      readDoubles,
      readStrings,
  };
  for (Read read : reads) {
    // Absence is a runtime_error, which keeps it apart from the invalid_argument of a value that
    // does not convert.
    EXPECT_THAT([&] { read(store, "maxTracks"); },
                ThrowsMessage<std::runtime_error>(StrEq("key maxTracks not found")));
  }
  EXPECT_FALSE(store.has("maxTracks"));
  // Looking the key up left nothing behind for the unused-key check.
  EXPECT_EQ(store.unusedKeys(), (std::set<std::string>{"another", "other"}));
}

TEST(ParameterStore, LoadsTheTopLevelYamlMapping) {
  struct Case {
    const char* name;
    std::vector<const char*> documents;
    Texts expected;
  };
  // Loads into one store replace key by key: after the second document a is 2, and b, which it
  // does not name, is still 1. A document separator inside one text is different, as what follows
  // it adds no keys. Null keys and values become the text "null". Null, scalar and empty-list
  // documents add nothing, whereas a list with items is refused in the next test.
  const Case cases[] = {
      {"mapping", {"a: 1\nb: x y\n"}, {{"a", "1"}, {"b", "x y"}}},
      {"key given twice", {"a: 1\na: 2\n"}, {{"a", "2"}}},
      {"later document", {"a: 1\nb: 1\n", "a: 2\n"}, {{"a", "2"}, {"b", "1"}}},
      {"only the first document counts", {"a: 1\n---\nb: 2\n"}, {{"a", "1"}}},
      {"null key", {"~: 5\n"}, {{"null", "5"}}},
      {"null value", {"a:\n"}, {{"a", "null"}}},
      {"empty", {""}, {}},
      {"null document", {"~"}, {}},
      {"scalar document", {"hello"}, {}},
      {"empty sequence", {"[]"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterStore store;
    for (const char* document : c.documents) loadYamlText(store, document);
    EXPECT_EQ(readAllAsText(store), c.expected);
  }
}

TEST(ParameterStore, RejectsYamlThatIsNoMappingOfScalarKeys) {
  ParameterStore store;
  EXPECT_THAT([&] { loadYamlText(store, "[1, 2]"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("the YAML configuration must map keys to values, not be a list")));
  EXPECT_THAT([&] { loadYamlText(store, "[a]: 1"); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("the YAML configuration has a key that is not a name: a list")));
  // Matched by its start, because the rest of the message is yaml-cpp's own wording.
  EXPECT_THAT([&] { loadYamlText(store, "a: [1"); },
              ThrowsMessage<std::invalid_argument>(
                  testing::StartsWith("the configuration is not valid YAML: yaml-cpp: error at "
                                      "line 1")));
}

TEST(ParameterStore, LoadsJsonObjectsOfStrings) {
  struct Case {
    const char* name;
    const char* json;
    Texts expected;
  };
  // A repeated name takes its last value, as in YAML and unlike argument words, where a repeat is
  // an error unless allowed. Null and an empty array count as no parameters.
  const Case cases[] = {
      {"object",
       R"({"maxTracks": "30", "useSlam": "true", "vf": ""})",
       {{"maxTracks", "30"}, {"useSlam", "true"}, {"vf", ""}}},
      {"name given twice keeps the last", R"({"a": "1", "a": "2"})", {{"a", "2"}}},
      {"text after the value is not read", R"({"a": "1"} {"b": "2"} garbage)", {{"a", "1"}}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterStore store;
    loadJsonText(store, c.json);
    EXPECT_EQ(readAllAsText(store), c.expected);
  }
}

TEST(ParameterStore, RejectsJsonThatIsNoObjectOfStrings) {
  struct Case {
    const char* json;
    const char* message;
    Texts storedBefore;
  };
  // Members go into the store up to the first one that is not a string: a is kept, b fails and c
  // is not stored. Other top-level values are refused by their JSON type; the array here has an
  // item, since an empty one counts as no parameters.
  const Case cases[] = {
      {R"({"maxTracks": 30})",
       "JSON parameter maxTracks holds a number; values must be JSON strings, e.g. \"30\" or "
       "\"true\"",
       {}},
      {R"({"a": "1", "b": true, "c": "3"})",
       "JSON parameter b holds a boolean; values must be JSON strings, e.g. \"30\" or \"true\"",
       {{"a", "1"}}},
      {R"({"a": null})",
       "JSON parameter a holds a null; values must be JSON strings, e.g. \"30\" or \"true\"",
       {}},
      {R"(["maxTracks"])", "JSON parameters must be one object of string values, got array", {}},
      {R"("maxTracks")", "JSON parameters must be one object of string values, got string", {}},
      {"5", "JSON parameters must be one object of string values, got number", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ParameterStore store;
    EXPECT_THAT([&] { loadJsonText(store, c.json); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    EXPECT_EQ(readAllAsText(store), c.storedBefore);
  }
  ParameterStore store;
  for (const char* text : {R"({"a": )", ""}) {
    EXPECT_THAT([&] { loadJsonText(store, text); },
                ThrowsMessage<std::invalid_argument>(StrEq("the configuration is not valid JSON")));
  }
}

TEST(ParameterStore, ArgumentTextWinsOverYamlForTheSameKey) {
  ParameterStore store;
  loadYamlText(store, "maxTracks: 10\n");
  store.set("maxTracks", "20");
  // A key held by both sources is listed once, and the single getInt below clears it for both.
  EXPECT_EQ(store.unusedKeys(), std::set<std::string>{"maxTracks"});
  EXPECT_EQ(store.getInt("maxTracks"), 20);
  EXPECT_TRUE(store.unusedKeys().empty());
}

TEST(ParameterStore, CheckUnusedNamesEveryUnreadKeyInByteOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* yaml;
    std::vector<std::string> read;
    const char* message;  // nullptr when nothing is unused
  };
  // Names are sorted by byte value across both sources, so Zeta comes before alpha because 'Z' is
  // 90 and 'a' is 97. An empty key is reported too, which leaves the message ending in a space.
  const Case cases[] = {
      {"all read", {"-a=1"}, "b: 2", {"a", "b"}, nullptr},
      {"capitals first", {"-alpha", "-Zeta"}, "", {}, "invalid parameter(s): Zeta alpha"},
      {"both sources",
       {"-fooBar=1"},
       "maxTrack: 3\nuseSlam: true",
       {"useSlam"},
       "invalid parameter(s): fooBar maxTrack"},
      {"in both sources only once", {"-a=1"}, "a: 2", {}, "invalid parameter(s): a"},
      {"empty key", {"-=5"}, "", {}, "invalid parameter(s): "},
      {"null key", {}, "~: 1", {}, "invalid parameter(s): null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentWords words(c.words);
    ParameterStore store;
    store.setFromCommandLine(words.argc(), words.argv());
    loadYamlText(store, c.yaml);
    for (const std::string& key : c.read) store.getString(key);
    // Probing presence is not reading.
    for (const std::string& key : store.unusedKeys()) EXPECT_TRUE(store.has(key));
    if (c.message == nullptr) {
      EXPECT_NO_THROW(store.checkUnused());
    } else {
      EXPECT_THAT([&] { store.checkUnused(); },
                  ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
  }
}

TEST(ParameterStore, WarnsAboutDeprecatedKeysOnlyWhenPresent) {
  ParameterStore store;
  // The value is never converted, so text that no getter accepts is fine.
  store.set("processingQueueSize", "not a number");
  // A list is a value getString would refuse, which shows that the warning does not read it as
  // text.
  loadYamlText(store, "timer: [1, 2]");
  testing::internal::CaptureStderr();
  store.warnDeprecated("processingQueueSize", "");
  // Called twice to show that the warning repeats and is not held back after the first time.
  store.warnDeprecated("processingQueueSize", "");
  store.warnDeprecated("timer", "use -timing");
  store.warnDeprecated("absentKey", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: the 'processingQueueSize' parameter is deprecated\n"
            "Quillmere WARN: the 'processingQueueSize' parameter is deprecated\n"
            "Quillmere WARN: the 'timer' parameter is deprecated: use -timing\n");
  // No getter was called, so the warnings themselves must have marked both keys as used.
  EXPECT_NO_THROW(store.checkUnused());
}

TEST(SplitToVector, PassesParserErrorsThroughUnchanged) {
  // The length of a piece stands for its value, so "a;bb;;ccc;" gives 1, 2, 0, 3: the empty piece
  // counts and the separator at the end adds none.
  const std::function<int(const std::string&)> parser = [](const std::string& piece) {
    if (piece == "bad") throw std::out_of_range("piece " + piece);
    return static_cast<int>(piece.size());
  };
  EXPECT_THAT(splitToVector<int>("a;bb;;ccc;", ';', parser), ElementsAre(1, 2, 0, 3));
  // The parser's own exception type comes through, whereas the list getters above report a failed
  // conversion as invalid_argument.
  EXPECT_THAT([&] { splitToVector<int>("a;bad", ';', parser); },
              ThrowsMessage<std::out_of_range>(StrEq("piece bad")));
}

}  // namespace
