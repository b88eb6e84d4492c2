/*
 * Tests odometry::loadParameters, which moves values from a ParameterStore into the fields of
 * odometry::Parameters. kParameterTestCases gives for each key a value that differs from the
 * default, as text and as YAML, and a `holds` check on the finished record; helpers turn the table
 * into words, YAML or JSON. The usual path is to fill a store, load it into a record, look at the
 * record, and call checkUnused to show that loading left no key unread. The order of the table
 * matters too, since it is taken as the loading order when a bad value stops the load.
 */
#include "codegen/parameters.hpp"

#include "codegen/parameter_store.hpp"
#include "codegen/parameter_test_cases.hpp"

#include "support/argument_words.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using codegen::kDeprecatedParameterKeys;
using codegen::kParameterTestCases;
using codegen::ParameterTestCase;
using testing::StrEq;
using testing::ThrowsMessage;

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Quote and backslash are the two characters escaped: a"b becomes "a\"b". A control character
    // in a table value would come out raw and make the JSON invalid.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Every key with its non-default value, in the form of each source.
std::vector<std::string> allKeysAsWords() {
  std::vector<std::string> words;
  for (const ParameterTestCase& c : kParameterTestCases) {
    words.push_back(std::string("-") + c.key + "=" + c.text);
  }
  return words;
}

std::string allKeysAsYaml() {
  std::string yaml;
  for (const ParameterTestCase& c : kParameterTestCases) {
    // Uses the YAML form of the value, since a list that is 1,2 in argument text has to be [1, 2]
    // in YAML.
    yaml += std::string(c.key) + ": " + c.yaml + "\n";
  }
  return yaml;
}

std::string allKeysAsJson() {
  std::string json = "{";
  for (const ParameterTestCase& c : kParameterTestCases) {
    // After the first entry the text is longer than the opening brace, so the comma is written
    // from the second entry on. Numbers are quoted as well, because the JSON loader takes strings
    // alone.
    json += (json.size() > 1 ? ",\n" : "\n") + jsonString(c.key) + ": " + jsonString(c.text);
  }
  return json + "\n}";
}

TEST(LoadParameters, SetsEveryKeyFromEverySource) {
  // Each value differs from its default, so a key that does not reach its field shows up.
  const odometry::Parameters defaults;
  for (const ParameterTestCase& c : kParameterTestCases) {
    EXPECT_FALSE(c.holds(defaults)) << c.key << " default equals its test value";
  }

  const auto fromWords = [](ParameterStore& store) {
    // The words end with this lambda, before loadParameters reads the store, so the store has to
    // own its text.
    ArgumentWords words(allKeysAsWords());
    store.setFromCommandLine(words.argc(), words.argv());
  };
  const auto fromYaml = [](ParameterStore& store) {
    std::istringstream stream(allKeysAsYaml());
    store.loadYaml(stream);
  };
  const auto fromJson = [](ParameterStore& store) {
    std::istringstream stream(allKeysAsJson());
    store.loadJson(stream);
  };
  const std::map<std::string, std::function<void(ParameterStore&)>> sources = {
      {"argument words", fromWords}, {"YAML", fromYaml}, {"JSON", fromJson}};
  for (const auto& [name, fill] : sources) {
    SCOPED_TRACE(name);
    ParameterStore store;
    fill(store);
    odometry::Parameters parameters;
    odometry::loadParameters(parameters, store);
    // Runs after the load: a key that loadParameters does not read would be reported here.
    EXPECT_NO_THROW(store.checkUnused());
    for (const ParameterTestCase& c : kParameterTestCases) {
      EXPECT_TRUE(c.holds(parameters)) << c.key << " = " << c.text;
    }
  }
}

TEST(ParameterDefinitions, MatchTheDocumentedKeyCounts) {
  struct Block {
    const char* name;
    const char* firstKey;
    const char* lastKey;
    std::map<std::string, int> typeCounts;  // enumerations counted as "enumeration"
  };
  // The counts add up to 186 keys for odometry, 127 for tracker and 173 for slam, which makes the
  // 486 checked at the end. Adding a key means changing its count here, that total and, at a
  // block's edge, the first or last key.
  const Block blocks[] = {
      {"odometry",
       "visualUpdateEnabled",
       "aeMaxGain",
       {{"bool", 57},
        {"int32", 14},
        {"uint32", 22},
        {"float", 21},
        {"double", 62},
        {"string", 4},
        {"enumeration", 2},
        {"doubles", 4}}},
      {"tracker",
       "visualStationarityAngleThresholdDegrees",
       "analyzeTracker",
       {{"bool", 38},
        {"int32", 29},
        {"uint32", 1},
        {"float", 26},
        {"double", 25},
        {"string", 2},
        {"enumeration", 4},
        {"doubles", 1},
        {"ints", 1}}},
      {"slam",
       "useSlam",
       "printLoopClosureStats",
       {{"bool", 56},
        {"int32", 10},
        {"uint32", 36},
        {"float", 60},
        {"double", 3},
        {"string", 6},
        {"enumeration", 2}}},
  };
  // A type name that is not in this set counts as an enumeration, so a new plain type has to be
  // added here.
  const std::set<std::string> plainTypes = {
      "bool", "int32", "uint32", "float", "double", "string", "doubles", "ints"};
  // Carries on from block to block, so the table's blocks have to be contiguous and in the order
  // above.
  size_t index = 0;
  for (const Block& block : blocks) {
    SCOPED_TRACE(block.name);
    std::map<std::string, int> counts;
    ASSERT_LT(index, std::size(kParameterTestCases));
    EXPECT_STREQ(kParameterTestCases[index].key, block.firstKey);
    const char* lastKey = "";
    for (; index < std::size(kParameterTestCases) &&
           kParameterTestCases[index].block == std::string(block.name);
         ++index) {
      const std::string type = kParameterTestCases[index].type;
      ++counts[plainTypes.count(type) > 0 ? type : "enumeration"];
      lastKey = kParameterTestCases[index].key;
    }
    EXPECT_STREQ(lastKey, block.lastKey);
    EXPECT_EQ(counts, block.typeCounts);
  }
  // Rows left after the last block, such as a fourth block or the rest of a split one, show up
  // here.
  EXPECT_EQ(index, std::size(kParameterTestCases));
  EXPECT_EQ(std::size(kParameterTestCases), 486u);
  EXPECT_EQ(std::size(kDeprecatedParameterKeys), 9u);
}

using Check = bool (*)(const odometry::Parameters&);

TEST(LoadParameters, MatchesEnumerationWordsByAsciiUpperCase) {
  struct Case {
    const char* key;
    const char* word;
    Check check;
  };
  // The rows cover the eight enumeration keys of the counts above, two in odometry, four in
  // tracker and two in slam. Words are upper-cased before they are matched, so pAiRs finds PAIRS.
  const Case cases[] = {
      {"scoreVisualUpdateTracks",
       "none",
       [](const odometry::Parameters& p) {
         return p.odometry.scoreVisualUpdateTracks == odometry::TrackScoring::NONE;
       }},
      {"scoreVisualUpdateTracks",
       "None",
       [](const odometry::Parameters& p) {
         return p.odometry.scoreVisualUpdateTracks == odometry::TrackScoring::NONE;
       }},
      {"scoreVisualUpdateTracks",
       "weight_only",
       [](const odometry::Parameters& p) {
         return p.odometry.scoreVisualUpdateTracks == odometry::TrackScoring::WEIGHT_ONLY;
       }},
      {"trackSampling",
       "random",
       [](const odometry::Parameters& p) {
         return p.odometry.trackSampling == odometry::TrackSampling::RANDOM;
       }},
      {"overlapMode",
       "pAiRs",
       [](const odometry::Parameters& p) {
         return p.tracker.overlapMode == odometry::OverlapMode::PAIRS;
       }},
      {"fastcvDetector",
       "harris",
       [](const odometry::Parameters& p) {
         return p.tracker.fastcvDetector == odometry::FastcvDetector::HARRIS;
       }},
      {"saveOpticalFlow",
       "predict_stereo",
       [](const odometry::Parameters& p) {
         return p.tracker.saveOpticalFlow == odometry::OpticalFlowVisualization::PREDICT_STEREO;
       }},
      {"saveStereoEpipolar",
       "Detected",
       [](const odometry::Parameters& p) {
         return p.tracker.saveStereoEpipolar == odometry::StereoEpipolarVisualization::DETECTED;
       }},
      {"slamEkfUpdateType",
       "hybrid_map",
       [](const odometry::Parameters& p) {
         return p.slam.slamEkfUpdateType == odometry::SlamEkfUpdateType::HYBRID_MAP;
       }},
      {"optimizerCameraModel",
       "bal",
       [](const odometry::Parameters& p) {
         return p.slam.optimizerCameraModel == odometry::OptimizerCameraModel::BAL;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.word + "'");
    ParameterStore store;
    store.set(c.key, c.word);
    odometry::Parameters parameters;
    odometry::loadParameters(parameters, store);
    EXPECT_TRUE(c.check(parameters));
  }
}

// No trimming, no prefixes, no numbers; the message shows the word upper-cased.
TEST(LoadParameters, RefusesUnknownEnumerationWords) {
  struct Case {
    const char* key;
    const char* word;
    const char* message;
  };
  // The type is named without the odometry:: prefix that the run options put in the same message.
  // Blanks are part of the word, so "fast " is refused and shown with its blank.
  const Case cases[] = {
      {"trackSampling", "random2", "Unknown parameter TrackSampling::RANDOM2"},
      {"trackSampling", "", "Unknown parameter TrackSampling::"},
      {"scoreVisualUpdateTracks", "1", "Unknown parameter TrackScoring::1"},
      {"overlapMode", "pair", "Unknown parameter OverlapMode::PAIR"},
      {"fastcvDetector", "fast ", "Unknown parameter FastcvDetector::FAST "},
      {"saveOpticalFlow", "x", "Unknown parameter OpticalFlowVisualization::X"},
      {"saveStereoEpipolar", "all", "Unknown parameter StereoEpipolarVisualization::ALL"},
      {"slamEkfUpdateType", " orb", "Unknown parameter SlamEkfUpdateType:: ORB"},
      {"optimizerCameraModel", "pinhole!", "Unknown parameter OptimizerCameraModel::PINHOLE!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.word + "'");
    ParameterStore store;
    store.set(c.key, c.word);
    odometry::Parameters parameters;
    EXPECT_THAT([&] { odometry::loadParameters(parameters, store); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
}

TEST(LoadParameters, WarnsAboutDeprecatedKeysInLoadingOrderAndAcceptsThem) {
  ParameterStore store;
  std::string expected;
  // The expected text follows this array, so the array has to list the keys in the order
  // loadParameters warns about them.
  for (const char* key : kDeprecatedParameterKeys) {
    store.set(key, "not a value of any type");
    expected += std::string("Quillmere WARN: the '") + key + "' parameter is deprecated\n";
  }
  odometry::Parameters parameters;
  testing::internal::CaptureStderr();
  odometry::loadParameters(parameters, store);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  // Passes because warning about a key also marks it as used.
  EXPECT_NO_THROW(store.checkUnused());
  // The nine have no field, and the record's fields kept their defaults.
  for (const ParameterTestCase& c : kParameterTestCases) EXPECT_FALSE(c.holds(parameters)) << c.key;
}

// A key nothing reads is taken, and a value other than its default is said to have no effect;
// the default itself, or a key the source does not name, says nothing.
TEST(LoadParameters, WarnsThatUnreadKeysGivenOtherValuesHaveNoEffect) {
  ParameterStore store;
  std::istringstream yaml(
      "zuptR: 0.5\nransac2Threshold: 4\nfastcvDetector: harris\nmaxTracks: 50\n");
  store.loadYaml(yaml);
  odometry::Parameters parameters;
  // A field changed earlier gives no warning, as the YAML does not name its key: the source
  // decides, not the record.
  parameters.slam.loopClosureRansacIterations = 7;  // set by an earlier source
  testing::internal::CaptureStderr();
  odometry::loadParameters(parameters, store);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: zuptR has no effect here\n"
            "Quillmere WARN: fastcvDetector has no effect here\n");
  // The value is stored in the field in spite of the warning.
  EXPECT_EQ(parameters.odometry.zuptR, 0.5);
  EXPECT_NO_THROW(store.checkUnused());
}

TEST(LoadParameters, LaterSourcesOverrideOnlyTheKeysTheyName) {
  odometry::Parameters parameters;
  ParameterStore first;
  first.set("maxTracks", "10");
  first.set("initialBGA", "0.1,0.2,0.3");
  first.set("useSlam", "");
  odometry::loadParameters(parameters, first);
  ParameterStore second;
  // A colon with no blank after it stays part of a plain YAML scalar, so vf is the whole text
  // scale=640:-1.
  std::istringstream yaml("maxTracks: 20\nvf: scale=640:-1\n");
  second.loadYaml(yaml);
  // The same record goes through a second load. maxTracks goes from 10 to 20, while initialBGA and
  // useSlam, absent from this store, keep what the first load gave them.
  odometry::loadParameters(parameters, second);

  EXPECT_EQ(parameters.tracker.maxTracks, 20);
  EXPECT_EQ(parameters.odometry.initialBGA, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_TRUE(parameters.slam.useSlam);
  EXPECT_EQ(parameters.tracker.vf, "scale=640:-1");
}

TEST(LoadParameters, StopsAtTheFirstBadValueKeepingWhatWasAssigned) {
  struct Case {
    const char* failingKey;
    const char* message;
  };
  // visualUpdateEnabled is the table's first row, so nothing at all may be assigned; aeMaxGain
  // ends the odometry block, so that block's earlier fields must all be set.
  const Case cases[] = {
      {"visualUpdateEnabled", "invalid boolean value for visualUpdateEnabled: bad"},
      {"aeMaxGain", "invalid unsigned value for aeMaxGain: bad"},
      {"scoreVisualUpdateTracks", "Unknown parameter TrackScoring::BAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingKey);
    ParameterStore store;
    for (const ParameterTestCase& key : kParameterTestCases) {
      // Every other key gets its valid test value, so this is the one place where the load can
      // stop.
      store.set(key.key, key.key == std::string(c.failingKey) ? "bad" : key.text);
    }
    // A deprecated key after the failing one must not warn.
    store.set("visualStationarityMovementThreshold", "1");
    odometry::Parameters parameters;
    testing::internal::CaptureStderr();
    EXPECT_THAT([&] { odometry::loadParameters(parameters, store); },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    bool beforeFailingKey = true;
    for (const ParameterTestCase& key : kParameterTestCases) {
      if (key.key == std::string(c.failingKey)) beforeFailingKey = false;
      // Rows before the failing key must hold their test value; that row and later ones must not.
      // This works because test values differ from the defaults and the table is in loading order.
      EXPECT_EQ(key.holds(parameters), beforeFailingKey) << key.key;
    }
  }
}

TEST(Parameters, CopiesOwnTheirStringsVectorsAndLidars) {
  // On the heap so that it can be destroyed while the copies live on.
  auto source = std::make_unique<odometry::Parameters>();
  ParameterStore store;
  std::istringstream yaml(allKeysAsYaml());
  store.loadYaml(yaml);
  odometry::loadParameters(*source, store);
  source->imuToOutput(0, 3) = 1.5;
  source->imuToGnss = Eigen::Vector3d(1, 2, 3);
  source->lidars.push_back({3, Eigen::Matrix4d::Constant(2.0)});

  const odometry::Parameters copy(*source);
  odometry::Parameters assigned;
  // Assigns to an existing record, so that operator= is tested besides the copy constructor above.
  assigned = *source;
  // Destroys the original first: a copy that shared its strings, vectors or lidars would now point
  // at freed memory.
  source.reset();
  for (const odometry::Parameters* parameters :
       std::initializer_list<const odometry::Parameters*>{&copy, &assigned}) {
    for (const ParameterTestCase& c : kParameterTestCases)
      EXPECT_TRUE(c.holds(*parameters)) << c.key;
    EXPECT_EQ(parameters->imuToOutput(0, 3), 1.5);
    EXPECT_EQ(parameters->imuToGnss, Eigen::Vector3d(1, 2, 3));
    ASSERT_EQ(parameters->lidars.size(), 1u);
    EXPECT_EQ(parameters->lidars[0].kind, 3);
    EXPECT_EQ(parameters->lidars[0].imuToLidar, Eigen::Matrix4d::Constant(2.0));
  }
}

}  // namespace
