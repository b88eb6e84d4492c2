/*
 * Drives recorders through their public calls and checks the files and messages they leave behind.
 * Lines for data.jsonl are written on a separate thread, so the tests destroy the recorder before
 * they read that file; text files such as calibration.json are complete as soon as the call
 * returns. The fixture holds the folder and the parameters that create() uses, and a test that
 * needs other values changes them first.
 */
#include "recorder/recorder.hpp"

#include "codegen/odometry_run_parameters.hpp"
#include "util/file_system.hpp"

#include "recording_folder.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVersionLine = "{\"version\":\"1.0.0\"}";

// An output whose JSON names the thread that serialised it.
class NamingOutput final : public quillmere::VioOutput {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override { return {}; }

  std::string asJson() const override {
    // Linux thread names have at most 15 characters and a terminating zero, so 16 bytes hold any
    // of them.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return nlohmann::json{{"thread", name}, {"time", pose.time}}.dump();
  }
};

class RecorderTest : public recorder_test::RecordingFolderTest {
 protected:
  void SetUp() override {
    RecordingFolderTest::SetUp();
    // The folder is only named here, not made, so a test can check that a refused recorder left
    // none behind.
    folder_ = path("rec");
    parameters_.useBinaryRecorder = true;
  }

  std::unique_ptr<recorder::Recorder> create() {
    return recorder::Recorder::create(folder_, parameters_);
  }

  // The lines of data.jsonl after the version line, which each test checks once here.
  std::vector<std::string> recordedLines() {
    std::vector<std::string> lines = readLines(folder_ + "/data.jsonl");
    // The expectation marks the test as failed and the return below keeps front() from running on
    // an empty vector. ASSERT_FALSE cannot be used in a function that returns a value.
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front(), kVersionLine);
    lines.erase(lines.begin());
    return lines;
  }

  std::string folder_;
  odometry::OdometryRunParameters parameters_;
};

quillmere::Pose makePose(double time) {
  quillmere::Pose pose;
  pose.time = time;
  pose.position = {1.0, 2.0, 3.0};
  pose.orientation = {0.5, -0.5, 0.25, 0.75};  // x, y, z, w
  return pose;
}

}  // namespace

// The builder's short-lived recorder runs first on the same folder; the session's recorder must
// start data.jsonl afresh, so the file holds one version line.
TEST_F(RecorderTest, StartsDataFileAfreshWithOneVersionLine) {
  // The temporary recorder is destroyed at the end of this statement, so its line is in the file
  // before the next recorder opens it. If that one appended, the comparison below would find the
  // old record and a second version line.
  create()->recordJson({{"time", 1.0}});
  create().reset();
  EXPECT_EQ(readFile(folder_ + "/data.jsonl"), std::string(kVersionLine) + "\n");
}

TEST_F(RecorderTest, WritesEachNonFrameRecordAsOneCompactLine) {
  const quillmere::Matrix3 covariance = {{{1.0, 0.5, 0.0}, {0.5, 2.0, 0.0}, {0.0, 0.0, 3.5}}};
  struct Case {
    const char* name;
    std::function<void(recorder::Recorder&)> record;
    const char* line;
  };
  // Numbers passed as doubles keep a decimal point, so 1 is written as 1.0, while the tag 42 goes
  // in as an integer and stays 42. Keys are in alphabetical order at each level, whatever the
  // order of the arguments.
  const Case cases[] = {
      {"accelerometer",
       [](auto& r) {
         r.recordAccelerometer({1, 2, 3}, 0.5);
       },
       R"({"sensor":{"type":"accelerometer","values":[1.0,2.0,3.0]},"time":0.5})"},
      {"gyroscope",
       [](auto& r) {
         r.recordGyroscope({-0.25, 0, 1e-9}, 2);
       },
       R"({"sensor":{"type":"gyroscope","values":[-0.25,0.0,1e-09]},"time":2.0})"},
      {"gps",
       [&](auto& r) {
         r.recordGps({60.1, 24.9, 12.5}, covariance, 3.25, 1.2);
       },
       R"({"gps":{"accuracy":1.2,"altitude":12.5,)"
       R"("enuPositionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],[0.0,0.0,3.5]],)"
       R"("latitude":60.1,"longitude":24.9},"time":3.25})"},
      {"pose",
       [](auto& r) { r.recordPose("groundTruth", makePose(4)); },
       R"({"groundTruth":{"orientation":{"w":0.75,"x":0.5,"y":-0.5,"z":0.25},)"
       R"("position":{"x":1.0,"y":2.0,"z":3.0}},"time":4.0})"},
      {"pose with velocity",
       [](auto& r) {
         // The values are time, position, orientation as x, y, z, w, and velocity, so {0, 0, 0, 1}
         // comes out with w as 1.0.
         r.recordPoseWithVelocity("ARKit", {5, {1, 2, 3}, {0, 0, 0, 1}, {0.5, -1, 0}});
       },
       R"({"ARKit":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
       R"("position":{"x":1.0,"y":2.0,"z":3.0},"velocity":{"x":0.5,"y":-1.0,"z":0.0}},)"
       R"("time":5.0})"},
      {"external pose",
       [&](auto& r) { r.recordExternalPose(makePose(6), covariance, 0.01); },
       R"({"externalPose":{"orientation":{"w":0.75,"x":0.5,"y":-0.5,"z":0.25},)"
       R"("orientationVariance":0.01,"position":{"x":1.0,"y":2.0,"z":3.0},)"
       R"("positionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],[0.0,0.0,3.5]]},"time":6.0})"},
      {"trigger",
       [](auto& r) {
         r.recordJson({{"time", 7.0}, {"trigger", {{"tag", 42}}}});
       },
       R"({"time":7.0,"trigger":{"tag":42}})"},
      {"dropped frame",
       [](auto& r) { r.recordDroppedFrame(8); },
       R"({"droppedFrame":true,"time":8.0})"},
  };
  auto recorder = create();
  for (const Case& c : cases) c.record(*recorder);
  recorder.reset();
  const std::vector<std::string> lines = recordedLines();
  // This has to stop the test on a mismatch: the loop pairs line i with case i, and an extra line
  // would index past the end of the cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], cases[i].line);
  }
}

TEST_F(RecorderTest, WritesJsonTextsByWhereTheirFirstLineBreakIs) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // with the line breaks the file gets
  };
  // Spacing and key order show which way a text went. The first one keeps its double spaces and
  // "b" before "a", whereas the one with inner breaks loses its spaces and gets "b" before "time".
  // A text that lacks a final line break is given one.
  const Case cases[] = {
      {"one line, kept as given",
       "{ \"time\": 1.0,  \"b\": 1, \"a\": 2 }",
       "{ \"time\": 1.0,  \"b\": 1, \"a\": 2 }\n"},
      {"line break at the end only", "{\"time\":2, \"z\":0}\n", "{\"time\":2, \"z\":0}\n"},
      {"several lines, made compact",
       "{\n  \"time\": 3,\n  \"b\": [1,\n 2]\n}\n",
       "{\"b\":[1,2],\"time\":3}\n"},
      {"not JSON", "{\"time\": 4", ""},
      {"empty", "", ""},
  };
  // Capturing starts before the recorder exists and ends after it is gone, so messages from its
  // writer thread are caught too.
  testing::internal::CaptureStderr();
  auto recorder = create();
  for (const Case& c : cases) recorder->recordJsonString(c.text);
  recorder.reset();
  const std::string messages = testing::internal::GetCapturedStderr();
  std::string expected = std::string(kVersionLine) + "\n";
  for (const Case& c : cases) expected += c.written;
  EXPECT_EQ(readFile(folder_ + "/data.jsonl"), expected);
  // The two texts that are not JSON are reported, not lost silently.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2) << messages;
  EXPECT_NE(messages.find("Quillmere WARN: A line of " + folder_ + "/data.jsonl was not written"),
            std::string::npos)
      << messages;
}

// Outputs are serialised on the writer thread, which names itself, and the task keeps the output
// alive until then.
TEST_F(RecorderTest, WritesOutputsOnTheNamedWriterThread) {
  auto output = std::make_shared<NamingOutput>();
  output->pose.time = 9.5;
  std::weak_ptr<const quillmere::VioOutput> watch = output;
  auto recorder = create();
  // Moving gives away the test's only strong reference. If the test kept one, the weak pointer
  // could not expire, whatever the recorder did.
  recorder->recordOutput(std::move(output));
  recorder.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(recordedLines(), std::vector<std::string>{R"({"thread":"RecJSONL","time":9.5})"});
}

// Every line posted before the recorder is destroyed is in the file, whole, and each thread's
// lines keep their order.
TEST_F(RecorderTest, LosesNoLineOfABurstFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 5000;
  auto recorder = create();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Each thread has its own range of rising times: thread 2 uses 10000 to 14999. This lets
        // the check below see a line that is out of order.
        const double time = t * kLinesPerThread + i;
        // Even lines use the sensor call and odd ones recordJson. A sensor line has no field for
        // the thread, so its first value carries t, and the reading loop takes it from there.
        if (i % 2 == 0) {
          recorder->recordGyroscope({static_cast<double>(t), 0, 0}, time);
        } else {
          recorder->recordJson({{"thread", t}, {"time", time}});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  recorder.reset();
  const std::vector<std::string> lines = recordedLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  // The start value lies below thread 0's first time, which is 0, so the strict comparison holds
  // for the first line as well.
  std::vector<double> lastTime(kThreads, -1.0);
  for (const std::string& line : lines) {
    const nlohmann::json value = nlohmann::json::parse(line);
    const int thread = value.contains("thread") ? value["thread"].get<int>()
                                                : static_cast<int>(value["sensor"]["values"][0]);
    const double time = value["time"].get<double>();
    EXPECT_GT(time, lastTime[thread]) << line;
    lastTime[thread] = time;
  }
}

TEST_F(RecorderTest, WritesTextFilesAtOnceReplacingOldOnes) {
  auto recorder = create();
  // The old text is longer than the new one, so its tail would show if the file were overwritten
  // without being truncated.
  writeFile(folder_ + "/calibration.json", "an older, longer calibration text");
  recorder->writeCalibration("{\"cameras\": []}");
  EXPECT_EQ(readFile(folder_ + "/calibration.json"), "{\"cameras\": []}\n");
  recorder->writeCalibrationText("{}");
  EXPECT_EQ(readFile(folder_ + "/calibration.json"), "{}\n");
  recorder->writeConfigurationJson("{\"useSlam\": \"true\"}");
  EXPECT_EQ(readFile(folder_ + "/configuration.json"), "{\"useSlam\": \"true\"}\n");
  recorder->writeVioConfigYaml("useStereo: false");
  EXPECT_EQ(readFile(folder_ + "/vio_config.yaml"), "useStereo: false\n");
}

// A folder below a plain file cannot be made: each recorder says so once, records without
// failing, and no data file appears.
TEST_F(RecorderTest, ReportsAFolderThatCannotBeCreatedOnce) {
  // Permissions could not be used for this, since root may write anywhere; a plain file in the
  // path stops root as well.
  writeFile(path("file"), "");
  folder_ = path("file/rec");
  // The second round shows that the error is reported per recorder and not once per process.
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    {
      auto recorder = create();
      recorder->recordAccelerometer({1, 2, 3}, 0.5);
      recorder->recordJsonString("{\"time\": 1}");
      recorder->writeCalibration("{}");
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    // The sensor line and the JSON text add no message of their own; only the calibration file
    // gets a separate warning.
    EXPECT_EQ(messages,
              "Quillmere ERROR: Couldn't open file in " + folder_ +
                  "\nQuillmere WARN: Couldn't write " + folder_ + "/calibration.json\n");
  }
  EXPECT_FALSE(util::fileExists(folder_ + "/data.jsonl"));
}

// Recording a replay into its own dataset folder would truncate the data being read.
TEST_F(RecorderTest, RefusesToRecordIntoTheFolderBeingReplayed) {
  const std::string dataset = path("dataset");
  ASSERT_TRUE(util::createDirectories(dataset + "/sub"));
  writeFile(dataset + "/data.jsonl", "{\"time\":1}\n");
  std::filesystem::create_directory_symlink(dataset, path("link"));
  // One folder spelled in five ways: as it is, with a trailing slash, through "sub/..", through a
  // symbolic link, and through a folder "new" that does not exist. Comparing the path strings
  // would catch only the first.
  for (const std::string& same :
       {dataset, dataset + "/", dataset + "/sub/..", path("link"), path("new/..") + "/dataset"}) {
    SCOPED_TRACE(same);
    EXPECT_THROW(recorder::Recorder::create(same, parameters_, dataset), std::runtime_error);
  }
  // The content must survive each refusal, so the check has to come before data.jsonl is opened
  // for writing.
  EXPECT_EQ(readFile(dataset + "/data.jsonl"), "{\"time\":1}\n");
  EXPECT_FALSE(util::directoryExists(path("new")));
  // A folder inside the dataset is a different folder, so recording there is allowed.
  EXPECT_NO_THROW(recorder::Recorder::create(dataset + "/sub", parameters_, dataset));
  EXPECT_NO_THROW(recorder::Recorder::create(path("other"), parameters_, dataset));
}

TEST_F(RecorderTest, RefusesABadContainerBeforeWritingAnything) {
  // The container setting belongs to encoded video, so the binary recorder is switched off to have
  // it checked.
  parameters_.useBinaryRecorder = false;
  parameters_.ffmpegVideoContainer = "mkv; touch x";
  EXPECT_THROW(create(), std::runtime_error);
  EXPECT_FALSE(util::directoryExists(folder_));
}
