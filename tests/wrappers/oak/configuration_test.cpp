/*
 * Checks the text that buildConfigurationYaml produces from a Configuration, and the two board
 * flags read from its internal parameters. Each table case starts from a default Configuration,
 * changes a few fields and states the outcome. One test compares the whole text, so line order
 * counts; another looks up a single line and then parses the text with yaml-cpp to see that the
 * value survives; two more check the exact exception message. The shared line lists are the common
 * blocks of the expected texts, so a change to the generator's fixed lines is made there once.
 */
#include "wrappers/oak/src/configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmere::daiPlugin::buildConfigurationYaml;
using quillmere::daiPlugin::Configuration;
using testing::StrEq;
using testing::ThrowsMessage;

// Every line gets a line break, the last one included, so the generated text has to end with one
// too.
std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// These ten lines open the expected text in each case of the whole-text test, whatever the
// settings.
const std::vector<std::string> kAlways = {
    "trackChiTestOutlierR: 3",
    "trackOutlierThresholdGrowthFactor: 1.3",
    "hybridMapSize: 2",
    "sampleSyncLag: 1",
    "outputCameraPose: True",
    "trackingStatusInitMinSeconds: 0.5",
    "imuAnomalyFilterGyroEnabled: True",
    "imuStationaryEnabled: True",
    "visualR: 0.01",
    "skipFirstNFrames: 10",
};
// Kept apart from the fixed lines because fastVio writes other values for both keys in the same
// place.
const std::vector<std::string> kTrail = {"cameraTrailLength: 12", "cameraTrailHanoiLength: 8"};
// Follows the depthErrorScale line where there is one; the keyframeCandidateInterval line comes
// next but is left to the cases, as its value depends on the tracker.
const std::vector<std::string> kSlam = {
    "useSlam: True", "delayFrames: 2", "noWaitingForResults: True", "maxSlamResultQueueSize: 2"};

// The left operand is taken by value, so the shared constants are copied and not extended. A
// braced list cannot be an operand, which is why the cases spell out
// std::vector<std::string>{...}.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whole texts, line for line: a missing, extra or reordered line is a different engine setup.
TEST(BuildConfigurationYaml, WritesTheLinesOfEachSetting) {
  struct Case {
    const char* name;
    // Applied to a fresh default Configuration, so a case lists only what differs from the
    // defaults and cannot affect the next one.
    std::function<void(Configuration&)> set;
    std::vector<std::string> expected;
  };
  // The default text has 10 fixed lines, 2 trail lines and depthErrorScale, 13 in all. With
  // fastVio, eight lines take the place of the two trail lines, which makes 19.
  const Case cases[] = {
      {"defaults: thirteen lines",
       [](Configuration&) {},
       kAlways + kTrail + std::vector<std::string>{"depthErrorScale: 0.1"}},
      {"fastVio replaces the trail lines",
       [](Configuration& c) { c.fastVio = true; },
       kAlways + std::vector<std::string>{"cameraTrailLength: 8",
                                          "cameraTrailHanoiLength: 4",
                                          "pyrLKMaxIter: 8",
                                          "maxSuccessfulVisualUpdates: 5",
                                          "cvThreads: 2",
                                          "subPixMaxIter: 0",
                                          "maxVisualUpdates: 5",
                                          "maxTracks: 90",
                                          "depthErrorScale: 0.1"}},
      {"monocular, no tracker, auto-exposure",
       [](Configuration& c) {
         // Stereo and tracker are both off here, and depthErrorScale is gone. The later SLAM cases
         // turn off only the tracker and lose the line as well.
         c.useStereo = false;
         c.useFeatureTracker = false;
         c.useVioAutoExposure = true;
       },
       kAlways + kTrail + std::vector<std::string>{"useStereo: false", "aeEnabled: True"}},
      {"SLAM with the tracker takes every candidate the scripts let through",
       [](Configuration& c) {
         c.useSlam = true;
         // The spacing of 3 must not reach the text: with the tracker on, the expected interval is
         // 0.
         c.keyframeCandidateEveryNthFrame = 3;
       },
       kAlways + kTrail + std::vector<std::string>{"depthErrorScale: 0.1"} + kSlam +
           std::vector<std::string>{"keyframeCandidateInterval: 0"}},
      {"SLAM without the tracker picks every N-th frame",
       [](Configuration& c) {
         // No spacing is set, so the 6 in the expected interval line comes from the default.
         c.useSlam = true;
         c.useFeatureTracker = false;
       },
       kAlways + kTrail + kSlam + std::vector<std::string>{"keyframeCandidateInterval: 6"}},
      {"without SLAM, N = 0 is neither checked nor written",
       [](Configuration& c) { c.keyframeCandidateEveryNthFrame = 0; },
       kAlways + kTrail + std::vector<std::string>{"depthErrorScale: 0.1"}},
      {"a loaded map suppresses the AprilTag lines",
       [](Configuration& c) {
         c.useSlam = true;
         c.useFeatureTracker = false;
         // Both paths are given on purpose: the map path must appear together with fixedMap, while
         // the tag path must leave no line at all.
         c.mapLoadPath = "/maps/old.bin";
         c.aprilTagPath = "/tags.json";
       },
       kAlways + kTrail + kSlam +
           std::vector<std::string>{
               "keyframeCandidateInterval: 6", "mapLoadPath: /maps/old.bin", "fixedMap: True"}},
      {"AprilTags",
       [](Configuration& c) {
         c.useSlam = true;
         c.useFeatureTracker = false;
         c.aprilTagPath = "/tags.json";
       },
       kAlways + kTrail + kSlam +
           std::vector<std::string>{"keyframeCandidateInterval: 6",
                                    "aprilTagPath: /tags.json",
                                    "aprilTagEnabled: True",
                                    "useLandmarks: True",
                                    "useMapPoints: False",
                                    "useVioAbsolutePrior: False"}},
      {"map saving at 400p has no stride line",
       [](Configuration& c) {
         c.useSlam = true;
         c.useFeatureTracker = false;
         c.mapSavePath = "out.ply";
       },
       kAlways + kTrail + kSlam +
           std::vector<std::string>{"keyframeCandidateInterval: 6",
                                    "mapSavePath: out.ply",
                                    "computeStereoPointCloud: True",
                                    "stereoPointCloudMaxDepth: 3.0"}},
      {"map saving at 800p thins the point cloud",
       [](Configuration& c) {
         c.useSlam = true;
         c.useFeatureTracker = false;
         c.mapSavePath = "out.ply";
         // The only difference from the case before, so the added stride line can be put down to
         // the resolution alone.
         c.inputResolution = "800p";
       },
       kAlways + kTrail + kSlam +
           std::vector<std::string>{"keyframeCandidateInterval: 6",
                                    "mapSavePath: out.ply",
                                    "computeStereoPointCloud: True",
                                    "stereoPointCloudMaxDepth: 3.0",
                                    "stereoPointCloudStride: 10"}},
      {"internal parameters last, in key order, board flags left out",
       [](Configuration& c) {
         // Given out of order to show the sorting: a, maxTracks, useRaeBackCamera. The two flag
         // keys are dropped, but the singular useRaeBackCamera is not one of them and passes
         // through like any other parameter.
         c.internalParameters = {{"isRae", "true"},
                                 {"maxTracks", "50"},
                                 {"a", "1"},
                                 {"useRaeBackCameras", "True"},
                                 {"useRaeBackCamera", "true"}};
       },
       kAlways + kTrail +
           std::vector<std::string>{
               "depthErrorScale: 0.1", "a: 1", "maxTracks: 50", "useRaeBackCamera: true"}},
      {"an internal parameter repeats a generated key and comes last, so it wins",
       [](Configuration& c) {
         // The earlier cameraTrailLength: 12 is not removed. The text then holds the key twice,
         // and the position of the second one is what matters.
         c.internalParameters = {{"cameraTrailLength", "20"}};
       },
       kAlways + kTrail +
           std::vector<std::string>{"depthErrorScale: 0.1", "cameraTrailLength: 20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration configuration;
    c.set(configuration);
    // Compares the complete text and does not stop at a mismatch, so the remaining cases still run
    // under their own trace names.
    EXPECT_EQ(buildConfigurationYaml(configuration), lines(c.expected));
  }
}

TEST(BuildConfigurationYaml, RefusesSlamWithoutPositiveCandidateSpacing) {
  // Zero is the boundary and -1 stands for the negative values. The tracker is left on, where the
  // spacing is not written at all, so the check does not depend on its being used.
  for (const int n : {0, -1}) {
    Configuration configuration;
    configuration.useSlam = true;
    configuration.keyframeCandidateEveryNthFrame = n;
    // StrEq matches the whole message, including the two blanks after the prefix colon; a reworded
    // text fails even if the exception type is right.
    EXPECT_THAT([&] { buildConfigurationYaml(configuration); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("Quillmere SDK:  error: keyframeCandidateEveryNthFrame must be > 0 "
                          "when useSlam is true.")));
  }
}

// A path or parameter that YAML would read differently (a comment, a quote, a second key) is
// quoted, so the engine gets exactly the text given; everything else stays as typed.
TEST(BuildConfigurationYaml, WritesTextsSoThatYamlReadsThemBackUnchanged) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    // The line as it stands in the generated text, without its line break. C++ escaping comes on
    // top of YAML's, so \\\" in a literal is a backslash and a quote in the text.
    std::string line;
  };
  // Quoting is expected only where plain text would change meaning. A # after a blank starts a
  // comment, but inside a word it does not; a closed list stays bare, whereas the unclosed [1, 2
  // must become a string.
  const Case cases[] = {
      {"plain path", "mapSavePath", "/data/run 1/map.bin", "mapSavePath: /data/run 1/map.bin"},
      {"a blank and # would start a comment",
       "mapSavePath",
       "/data/a #2.ply",
       "mapSavePath: \"/data/a #2.ply\""},
      {"# without a blank is part of the text",
       "mapSavePath",
       "/data/a#2.ply",
       "mapSavePath: /data/a#2.ply"},
      {"a colon and blank would nest a key",
       "mapSavePath",
       "C: drive",
       "mapSavePath: \"C: drive\""},
      {"quotes and backslashes are escaped",
       "mapSavePath",
       "\"a\\b\"",
       "mapSavePath: \"\\\"a\\\\b\\\"\""},
      {"a leading blank is kept", "mapSavePath", " x", "mapSavePath: \" x\""},
      {"a flow list stays a list",
       "rectangularMasks",
       "[1, 2, 3.5]",
       "rectangularMasks: [1, 2, 3.5]"},
      {"a flow map stays a map", "someMap", "{a: 1}", "someMap: {a: 1}"},
      {"an unclosed list is a text", "vf", "[1, 2", "vf: \"[1, 2\""},
      {"null would lose the text", "vf", "~", "vf: \"~\""},
      {"an empty value", "vf", "", "vf: \"\""},
      {"a key with a comment", "a #b", "1", "\"a #b\": 1"},
      {"a key that is a list item", "- x", "1", "\"- x\": 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration configuration;
    // SLAM is on with the tracker off, the same setup in which the whole-text test expects the
    // mapSavePath line.
    configuration.useSlam = true;
    configuration.useFeatureTracker = false;
    // The path has a field of its own; every other key goes through the internal parameters, so
    // both ways into the text are covered.
    if (c.key == "mapSavePath") {
      configuration.mapSavePath = c.value;
    } else {
      configuration.internalParameters[c.key] = c.value;
    }
    const std::string text = buildConfigurationYaml(configuration);
    // The surrounding line breaks demand a complete line: an unquoted value with extra text behind
    // it would not match. The leading one can be required because the fixed lines come first.
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
    const YAML::Node document = YAML::Load(text);
    // Looked up by the original key, so a quoted key such as "a #b" must also be read back without
    // its quotes.
    const YAML::Node value = document[c.key];
    ASSERT_TRUE(value.IsDefined());
    // Scalar() gives the text before any type conversion. An unquoted ~ would parse as null, which
    // is not a scalar, and would then fail the style check in the other branch.
    if (value.IsScalar()) {
      EXPECT_EQ(value.Scalar(), c.value);
    } else {
      // Only the bracketed list and map should arrive here, and they must have been read as flow
      // collections.
      EXPECT_EQ(value.Style(), YAML::EmitterStyle::Flow);
    }
  }
}

TEST(BuildConfigurationYaml, RefusesLineBreaksNamingTheEntry) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    const char* message;
  };
  // Covers a path, a value and a key, with both \n and \r. Left alone, the path would put useSlam:
  // false on a line of its own. The message repeats a faulty key as it is, line break included.
  const Case cases[] = {
      {"path",
       [](Configuration& c) { c.aprilTagPath = "tags.json\nuseSlam: false"; },
       "Quillmere SDK:  error: line break in configuration entry aprilTagPath"},
      {"value",
       [](Configuration& c) { c.internalParameters["vf"] = "a\rb"; },
       "Quillmere SDK:  error: line break in configuration entry vf"},
      {"key",
       [](Configuration& c) { c.internalParameters["a\nb"] = "1"; },
       "Quillmere SDK:  error: line break in configuration entry a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration configuration;
    // Turns on the setup in which the tag path is written. The candidate spacing keeps its
    // positive default, so the error raised is the one about the line break.
    configuration.useSlam = true;
    c.set(configuration);
    EXPECT_THAT([&] { buildConfigurationYaml(configuration); },
                ThrowsMessage<std::runtime_error>(StrEq(c.message)));
  }
}

TEST(BoardFlags, AreSetOnlyByTrueInEitherSpelling) {
  struct Case {
    const char* value;
    bool set;
  };
  // The match is exact: TRUE, 1 and yes, which a reader might expect to work, leave the flags off,
  // and so does an empty value.
  const Case cases[] = {
      {"true", true}, {"True", true}, {"TRUE", false}, {"1", false}, {"yes", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Configuration configuration;
    // Both keys get the same value in one Configuration, so each row checks that the two functions
    // accept the same spellings.
    configuration.internalParameters = {{"isRae", c.value}, {"useRaeBackCameras", c.value}};
    EXPECT_EQ(quillmere::daiPlugin::isRae(configuration), c.set);
    EXPECT_EQ(quillmere::daiPlugin::useRaeBackCameras(configuration), c.set);
  }
  Configuration configuration;
  // The key without the final s is a different parameter: it sets neither flag, in line with its
  // being written to the text as an ordinary entry.
  configuration.internalParameters = {{"useRaeBackCamera", "true"}};
  EXPECT_FALSE(quillmere::daiPlugin::useRaeBackCameras(configuration));
  EXPECT_FALSE(quillmere::daiPlugin::isRae(configuration));
}

}  // namespace
