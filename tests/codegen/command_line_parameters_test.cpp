/*
 * Tests how run options are filled from argument words by CommandLineParameters and from a command
 * file by loadCommandFile. Tables drive most tests: a row gives the input and either a check on
 * the resulting fields or the exact exception message. Both paths share kRunOptionTestCases, so a
 * name or alias has to work in both. A help request ends the process, so it runs in a death-test
 * child that writes its stdout to a file, and the parent compares that file with a golden listing.
 * The command-file tests run inside a temporary directory tree, because loadCommandFile takes no
 * path.
 */
#include "codegen/command_line_parameters.hpp"

#include "codegen/parameter_store.hpp"
#include "codegen/parameter_test_cases.hpp"

#include "support/argument_words.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using codegen::kRunOptionTestCases;
using codegen::RunOptionTestCase;
using testing::StrEq;
using testing::ThrowsMessage;

std::string readWholeFile(const std::string& path) {
  // Binary mode keeps line ends as stored. A file that cannot be opened reads as empty text and
  // raises no error, so callers have to check for that themselves.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Empty when `actual` equals `expected`, else the first line where they differ.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  std::istringstream actualLines(actual);
  std::istringstream expectedLines(expected);
  std::string a;
  std::string e;
  for (int line = 1;; ++line) {
    const bool moreActual = static_cast<bool>(std::getline(actualLines, a));
    const bool moreExpected = static_cast<bool>(std::getline(expectedLines, e));
    if (a != e || moreActual != moreExpected) {
      return "line " + std::to_string(line) + ": got '" + (moreActual ? a : "<end>") +
             "', expected '" + (moreExpected ? e : "<end>") + "'";
    }
    if (!moreActual) return "the same lines, different line ends";
  }
}

void parse(CommandLineParameters& holder, const std::vector<std::string>& words) {
  ArgumentWords arguments(words);
  holder.parseCommandLine(arguments.argc(), arguments.argv());
}

TEST(CommandLineParameters, SetsEveryRunOptionByNameAndByAlias) {
  for (const RunOptionTestCase& c : kRunOptionTestCases) {
    SCOPED_TRACE(c.name);
    // A test value equal to the default would let the checks below pass even if the key were
    // ignored.
    EXPECT_FALSE(c.holds(RunOptions())) << "default equals the test value";
    std::vector<std::string> keys = {c.name};
    if (*c.alias != '\0') keys.push_back(c.alias);
    for (const std::string& key : keys) {
      // A new holder per key, so the alias has to set the field itself and cannot pass on what the
      // name left behind.
      CommandLineParameters holder;
      parse(holder, {"-" + key + "=" + c.text});
      EXPECT_TRUE(c.holds(holder.runOptions)) << "-" << key << "=" << c.text;
    }
  }
}

using Check = bool (*)(const CommandLineParameters&);

TEST(CommandLineParameters, ParseCommandLineFillsParametersAndRunOptions) {
  struct Case {
    std::vector<std::string> words;
    Check check;
  };
  const Case cases[] = {
      {{"-c=false"}, [](const CommandLineParameters& h) { return !h.runOptions.displayVideo; }},
      {{"-displayVideo=false", "-c"},
       [](const CommandLineParameters& h) { return h.runOptions.displayVideo; }},
      // The alias is read after the name, whatever the order of the words.
      {{"-c=true", "-displayVideo=false"},
       [](const CommandLineParameters& h) { return h.runOptions.displayVideo; }},
      {{"-flow=predict_stereo"},
       [](const CommandLineParameters& h) {
         // Enumeration words match without regard to case: the lower-case word here and "Tracked"
         // below both find their upper-case enumerators.
         return h.runOptions.displayOpticalFlow ==
                odometry::OpticalFlowVisualization::PREDICT_STEREO;
       }},
      {{"-epipolar=Tracked"},
       [](const CommandLineParameters& h) {
         return h.runOptions.displayStereoEpipolarCurves ==
                odometry::StereoEpipolarVisualization::TRACKED;
       }},
      {{"-width=640,480"},
       [](const CommandLineParameters& h) {
         return h.runOptions.targetFrameWidthUpsample == std::vector<int>{640, 480};
       }},
      {{"-width="},
       [](const CommandLineParameters& h) {
         return h.runOptions.targetFrameWidthUpsample.empty();
       }},
      {{"-maxTracks=30", "--v=3", "-useSlam"},
       [](const CommandLineParameters& h) {
         // One command line reaches three records: the tracker, the run options (`v` is the alias
         // of logLevel) and slam, where a bare -useSlam means true.
         return h.tracker.maxTracks == 30 && h.runOptions.logLevel == 3 && h.slam.useSlam;
       }},
      {{}, [](const CommandLineParameters& h) { return h.runOptions.logLevel == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    CommandLineParameters holder;
    parse(holder, c.words);
    EXPECT_TRUE(c.check(holder));
  }
  CommandLineParameters holder;
  EXPECT_NO_THROW(holder.parseCommandLine(0, nullptr));
}

TEST(CommandLineParameters, ParseCommandLineReportsBadWords) {
  struct Case {
    std::vector<std::string> words;
    bool runtimeError;  // else std::invalid_argument
    const char* message;
  };
  // Unknown keys are gathered into one message in sorted order, so -zz before -aa is reported as
  // "aa zz". The deprecated processingQueueSize is accepted with a warning and so is missing from
  // its row's message.
  const Case cases[] = {
      {{"-maxTrack=3"}, true, "invalid parameter(s): maxTrack"},
      {{"-maxTracks=3", "-zz", "-aa=1"}, true, "invalid parameter(s): aa zz"},
      {{"-processingQueueSize=3", "-typo"}, true, "invalid parameter(s): typo"},
      {{"-h", "bad"}, true, "invalid parameter bad"},
      {{"-flow="}, false, "Unknown parameter odometry::OpticalFlowVisualization::"},
      {{"-flow=xyz"}, false, "Unknown parameter odometry::OpticalFlowVisualization::XYZ"},
      {{"-epipolar=none2"},
       false,
       "Unknown parameter odometry::StereoEpipolarVisualization::NONE2"},
      {{"-width={-1}"}, false, "invalid int value for std::vector<width>: {-1}"},
      // A help word does not save a value that fails to parse: the help is not printed.
      {{"-help", "-v=high"}, false, "invalid integer value for v: high"},
      {{"-v=1", "-v=2"}, false, "Got parameter `-v` multiple times."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    CommandLineParameters holder;
    testing::internal::CaptureStderr();  // the deprecation warning
    if (c.runtimeError) {
      EXPECT_THAT([&] { parse(holder, c.words); },
                  ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    } else {
      EXPECT_THAT([&] { parse(holder, c.words); },
                  ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
    // Ends the capture on every turn, because GoogleTest allows one stderr capture at a time.
    testing::internal::GetCapturedStderr();
  }
}

TEST(CommandLineParametersDeathTest, PrintsTheHelpListingAndExitsOnRequest) {
  const std::string golden = readWholeFile(QUILLMERE_CODEGEN_TEST_DIR "/help_listing.txt");
  // Without this, an unreadable golden file and a child that printed nothing would compare as
  // equal.
  ASSERT_FALSE(golden.empty());
  // In the working directory, which ctest makes this build's own; the same in a re-executed
  // death-test child as in the parent.
  const std::string outputPath = "help_listing_output.txt";
  // The value of a help key is ignored, so -h=0 still asks for help, and the request wins over an
  // unknown key.
  const std::vector<std::vector<std::string>> requests = {
      {"-h"}, {"-help"}, {"-h=0"}, {"--help"}, {"-unknownKey", "-h"}, {"-maxTracks=3", "--help=x"}};
  for (const std::vector<std::string>& words : requests) {
    SCOPED_TRACE(testing::PrintToString(words));
    // Output left by the previous request would otherwise hide a child that wrote nothing.
    std::remove(outputPath.c_str());
    // The child redirects its own stdout, which leaves the parent's output alone. EXPECT_EXIT
    // returns after the child has ended, so the file can be read next.
    EXPECT_EXIT(
        {
          if (std::freopen(outputPath.c_str(), "w", stdout) == nullptr) std::abort();
          CommandLineParameters holder;
          parse(holder, words);
        },
        testing::ExitedWithCode(0),
        "");
    EXPECT_EQ(firstDifference(readWholeFile(outputPath), golden), "");
  }
  std::remove(outputPath.c_str());
}

// Runs each test in a fresh directory tree root/run, so that the command file is
// root/data/cmd.json.
class LoadCommandFile : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/quillmere_command_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/data").c_str(), 0755), 0);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    previousDirectory_ = previous;
    ASSERT_EQ(chdir((root_ + "/run").c_str()), 0);
  }

  void TearDown() override {
    // Leaves the tree before it is removed, and removes from the inside out because rmdir takes
    // just empty directories. The command file may not exist, so the results of the removals are
    // ignored.
    EXPECT_EQ(chdir(previousDirectory_.c_str()), 0);
    std::remove((root_ + "/data/cmd.json").c_str());
    rmdir((root_ + "/data").c_str());
    rmdir((root_ + "/run").c_str());
    rmdir(root_.c_str());
  }

  void writeCommandFile(const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before loadCommandFile reads it; earlier content is truncated.
    std::ofstream(root_ + "/data/cmd.json") << content;
  }

 private:
  std::string root_;
  std::string previousDirectory_;
};

TEST_F(LoadCommandFile, DoesNothingWithoutTheFile) {
  RunOptions options;
  options.logLevel = 5;
  EXPECT_NO_THROW(loadCommandFile(options));
  EXPECT_EQ(options.logLevel, 5);
}

TEST_F(LoadCommandFile, SetsEveryRunOptionByNameAndAlias) {
  for (const RunOptionTestCase& c : kRunOptionTestCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys = {c.name};
    if (*c.alias != '\0') keys.push_back(c.alias);
    for (const std::string& key : keys) {
      // Key and text go in unescaped, so a table entry with a quote or backslash would break the
      // JSON. Numbers are quoted too, because the loader refuses bare ones.
      writeCommandFile("{\"" + key + "\": \"" + c.text + "\"}");
      RunOptions options;
      loadCommandFile(options);
      EXPECT_TRUE(c.holds(options)) << key;
    }
  }
}

TEST_F(LoadCommandFile, RejectsWhatIsNoRunOption) {
  struct Case {
    const char* content;
    bool runtimeError;  // else std::invalid_argument
    const char* message;
  };
  // The help key `h`, valid on the command line, is unknown in the command file, while the alias
  // `v` beside it is accepted and so is missing from the message.
  const Case cases[] = {
      {R"({"maxVisualUpdates": "3"})", true, "invalid parameter(s): maxVisualUpdates"},
      {R"({"h": "", "v": "2"})", true, "invalid parameter(s): h"},
      {R"({"logLevel": 3})",
       false,
       "JSON parameter logLevel holds a number; values must be JSON strings, e.g. \"30\" or "
       "\"true\""},
      {R"({"flow": "sideways"})",
       false,
       "Unknown parameter odometry::OpticalFlowVisualization::SIDEWAYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeCommandFile(c.content);
    RunOptions options;
    if (c.runtimeError) {
      EXPECT_THAT([&] { loadCommandFile(options); },
                  ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    } else {
      EXPECT_THAT([&] { loadCommandFile(options); },
                  ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    }
  }
}

}  // namespace
