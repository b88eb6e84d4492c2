/*
 * Writes small datasets into a folder and checks the samples, warnings and estimates that the
 * JSONL reader gives for them. Most tests go through read() or readOne(), which write data.jsonl,
 * open a reader on it and drain it; others keep the reader to rewind it or to ask for frame rate,
 * colour formats or videos. Binary lidar scans are built byte by byte with put(). Two rules run
 * through the tests: a damaged line costs no more than itself, and an IMU reading is held back
 * until its sensor's next line shows whether its time can be right.
 */
#include "replay/jsonl_reader.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "util/text.hpp"

#include "dataset_folder.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using odometry::InputSample;
using quillmere::ColorFormat;
using replay_test::DatasetFolderTest;

class JsonlReaderTest : public DatasetFolderTest {
 protected:
  // Every sample of a data.jsonl holding `lines`.
  std::vector<InputSample> read(const std::vector<std::string>& lines,
                                const std::string& end = "\n") {
    // The file is written anew on each call, so a loop over cases can use the same folder.
    writeJsonl(lines, end);
    std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(directory_, parameters_);
    return replay_test::drain(*input);
  }

  InputSample readOne(const std::string& line) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a sample. A wrong count is therefore reported, and an empty sample
    // keeps the caller going when nothing was read.
    const std::vector<InputSample> samples = read({line});
    EXPECT_EQ(samples.size(), 1u);
    return samples.empty() ? InputSample() : samples[0];
  }

  // Appends the bytes of `value` to `record` at `offset`.
  template <typename T>
  static void put(std::string& record, size_t offset, T value) {
    // Writes over bytes that are already there, so `record` must be at least `offset` + sizeof(T)
    // long. memcpy also works at offsets that are not aligned for T, such as the double at byte 15
    // of an XYZIRT record.
    std::memcpy(record.data() + offset, &value, sizeof(T));
  }

  // Handed to the reader when it is created, so a test sets its values before it calls read() or
  // readOne().
  odometry::OdometryFusionParameters parameters_;
};

TEST_F(JsonlReaderTest, RecognisesTheFirstKindKeyOfARecord) {
  struct Case {
    const char* name;
    std::string line;
    // The cases list their flags in this order. A line sets at most one of them, also when it
    // holds the keys of two kinds.
    bool accelerometer, gyroscope, frames, gnss, externalPose, poseLine;
    int triggerTag;
    double time;
  };
  const Case cases[] = {
      {"version line, even with a time",
       R"({"time":3,"version":"1.0.0"})",
       false,
       false,
       false,
       false,
       false,
       false,
       -1,
       0},
      {"no time",
       R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})",
       false,
       false,
       false,
       false,
       false,
       false,
       -1,
       0},
      {"gyroscope",
       R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1.5})",
       false,
       true,
       false,
       false,
       false,
       false,
       -1,
       1.5},
      {"accelerometer",
       R"({"sensor":{"type":"accelerometer","values":[1,2,3,4]},"time":2})",
       true,
       false,
       false,
       false,
       false,
       false,
       -1,
       2},
      {"magnetometer is ignored",
       R"({"sensor":{"type":"magnetometer","values":[1,2,3]},"time":2})",
       false,
       false,
       false,
       false,
       false,
       false,
       -1,
       2},
      {"sensor wins over frames",
       R"({"frames":[{"cameraInd":0}],"number":0,"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})",
       false,
       true,
       false,
       false,
       false,
       false,
       -1,
       1},
      {"frames",
       R"({"frames":[{"cameraInd":0}],"number":4,"time":1})",
       false,
       false,
       true,
       false,
       false,
       false,
       -1,
       1},
      {"gps",
       R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"time":7})",
       false,
       false,
       false,
       true,
       false,
       false,
       -1,
       7},
      {"depth carries only its time",
       R"({"depth":{"x":1},"time":8})",
       false,
       false,
       false,
       false,
       false,
       false,
       -1,
       8},
      {"external pose",
       R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":9})",
       false,
       false,
       false,
       false,
       true,
       false,
       -1,
       9},
      {"trigger",
       R"({"time":10,"trigger":{"tag":5}})",
       false,
       false,
       false,
       false,
       false,
       false,
       5,
       10},
      {"trigger without tag",
       R"({"time":10,"trigger":5})",
       false,
       false,
       false,
       false,
       false,
       false,
       -1,
       10},
      {"reference pose",
       R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"time":11})",
       false,
       false,
       false,
       false,
       false,
       true,
       -1,
       11},
      {"dropped frame",
       R"({"droppedFrame":true,"time":12})",
       false,
       false,
       false,
       false,
       false,
       false,
       -1,
       12},
      {"not an object", R"([1,2,3])", false, false, false, false, false, false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every line gives exactly one sample, even a version line, an ignored sensor or an array;
    // readOne() reports any other count. A version line and a line without a time leave the time
    // at 0.
    const InputSample sample = readOne(c.line);
    EXPECT_EQ(sample.accelerometer.has_value(), c.accelerometer);
    EXPECT_EQ(sample.gyroscope.has_value(), c.gyroscope);
    EXPECT_EQ(sample.frames.has_value(), c.frames);
    EXPECT_EQ(sample.gnss.has_value(), c.gnss);
    EXPECT_EQ(sample.externalPose.has_value(), c.externalPose);
    EXPECT_EQ(sample.poseLine.has_value(), c.poseLine);
    EXPECT_EQ(sample.triggerTag, c.triggerTag);
    EXPECT_EQ(sample.time, c.time);
    // Images are not part of a JSONL line, and none of the lines above is a lidar record.
    EXPECT_FALSE(sample.images);
    EXPECT_FALSE(sample.lidar);
  }
}

TEST_F(JsonlReaderTest, ReadsSensorValuesAndPoses) {
  const InputSample gyro =
      readOne(R"({"sensor":{"type":"gyroscope","values":[1,2.5,-3]},"time":1})");
  EXPECT_EQ(*gyro.gyroscope, (std::array<double, 3>{1, 2.5, -3}));

  const InputSample pose = readOne(
      R"({"externalPose":{"orientationVariance":0.5,"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,2,3],[4,5,6],[7,8,9]]},"time":9})");
  ASSERT_TRUE(pose.externalPose);
  EXPECT_EQ(pose.externalPose->orientationVariance, 0.5);
  // The rows of the matrix follow one another. The nine values differ, so a transposed matrix
  // would not pass.
  EXPECT_EQ(pose.externalPose->positionCovariance,
            (std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(pose.externalPose->pose.positionZ, 3);
  // The time comes from the record, beside the pose object and not inside it.
  EXPECT_EQ(pose.externalPose->pose.time, 9);
  // No orientation: four zeros, not the identity.
  EXPECT_EQ(pose.externalPose->pose.orientationW, 0);

  const InputSample unknownVariance = readOne(
      R"({"externalPose":{"orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":9})");
  // -1 marks a variance that the line does not give; 0 would claim an exact orientation.
  EXPECT_EQ(unknownVariance.externalPose->orientationVariance, -1);
  EXPECT_EQ(unknownVariance.externalPose->pose.orientationW, 1);
}

TEST_F(JsonlReaderTest, GnssCovarianceComesFromTheAccuracies) {
  struct Case {
    const char* name;
    std::string line;
    double horizontal, vertical;
  };
  // The diagonal holds squared accuracies: 2 gives 4 for east and north, and a vertical accuracy
  // of 3 gives 9 for up. Without a vertical accuracy the horizontal one serves for all three. The
  // matrix of nines in the first case must leave no trace, since the reader does not use
  // `enuPositionCovariance`.
  const Case cases[] = {
      {"accuracy only",
       R"({"gps":{"accuracy":2,"altitude":3,"enuPositionCovariance":[[9,9,9],[9,9,9],[9,9,9]],"latitude":60,"longitude":24},"time":7})",
       4,
       4},
      {"vertical accuracy",
       R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24,"verticalAccuracy":3},"time":7})",
       4,
       9},
      {"rtk",
       R"({"rtkgps":{"accuracy":1,"altitude":3,"latitude":60,"longitude":24},"time":7})",
       1,
       1},
      {"gps wins over rtk",
       R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"rtkgps":{"accuracy":1,"altitude":3,"latitude":60,"longitude":24},"time":7})",
       4,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputSample sample = readOne(c.line);
    ASSERT_TRUE(sample.gnss);
    EXPECT_EQ(sample.gnss->covariance,
              (std::array<double, 9>{c.horizontal, 0, 0, 0, c.horizontal, 0, 0, 0, c.vertical}));
    EXPECT_EQ(sample.gnss->latitude, 60);
    EXPECT_EQ(sample.gnss->longitude, 24);
    EXPECT_EQ(sample.gnss->altitude, 3);
    EXPECT_EQ(sample.gnss->time, 7);
  }
}

TEST_F(JsonlReaderTest, FillsFrameElementsByCameraIndex) {
  const InputSample sample = readOne(
      R"({"frames":[{"cameraInd":3,"colorFormat":"gray","features":[{"id":7,"point":[1.5,2.5]}],"height":48,"width":64},{"cameraInd":1,"depthScale":0.001,"aligned":false,"colorFormat":"gray16","time":4.5,"descriptorPath":"freak2/00000004.bin"}],"number":4,"time":4})");
  EXPECT_EQ(sample.frameNumber, 4);
  ASSERT_TRUE(sample.frames);
  const std::vector<odometry::InputSampleFrame>& frames = *sample.frames;
  // The highest camera index is 3, so there are four elements, whatever the order and number of
  // the objects in the line.
  ASSERT_EQ(frames.size(), 4u);
  // Skipped indices keep the defaults with the record's time.
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].time, 4);
    EXPECT_EQ(frames[i].colorFormat, ColorFormat::BGR);
    EXPECT_EQ(frames[i].width, -1);
    EXPECT_FALSE(frames[i].isDepth);
  }
  EXPECT_EQ(frames[3].colorFormat, ColorFormat::GRAY);
  EXPECT_EQ(frames[3].width, 64);
  // Without a depth size of its own, an element takes the image size for it.
  EXPECT_EQ(frames[3].depthWidth, 64);
  EXPECT_EQ(frames[3].depthHeight, 48);
  ASSERT_EQ(frames[3].features.size(), 1u);
  EXPECT_EQ(frames[3].features[0].id, 7);
  EXPECT_EQ(frames[3].features[0].y, 2.5f);
  // Camera 1 is described by the second object of the line. Its own time of 4.5 replaces the
  // record's 4, and `"aligned":false` turns into `notAligned`.
  EXPECT_TRUE(frames[1].isDepth);
  EXPECT_TRUE(frames[1].notAligned);
  EXPECT_EQ(frames[1].depthScale, 0.001);
  EXPECT_EQ(frames[1].colorFormat, ColorFormat::GRAY16);
  EXPECT_EQ(frames[1].time, 4.5);
  EXPECT_EQ(frames[1].descriptorPath, "freak2/00000004.bin");
}

TEST_F(JsonlReaderTest, FrameObjectOfObjectsIsReadInKeyOrder) {
  // nlohmann::json keeps the members of an object sorted by key, so the order written in the line
  // is lost. Both members name camera 0 and thus fill the same element.
  const InputSample sample = readOne(
      R"({"frames":{"b":{"cameraInd":0,"width":2},"a":{"cameraInd":0,"width":1}},"number":0,"time":1})");
  // "a" comes first, so the later "b" replaces it.
  EXPECT_EQ(sample.frames->at(0).width, 2);
}

TEST_F(JsonlReaderTest, ReadsCameraParametersWithFocalLengthFallback) {
  struct Case {
    const char* name;
    std::string parameters;
    api::CameraParameters expected;
  };
  // `focalLength` steps in for both axes as soon as one of them is missing or zero: 300 and 0 with
  // a fallback of 400 give 400 and 400, not 300 and 400. Values that are absent, or null, stay at
  // -1.
  const Case cases[] = {
      {"all four",
       R"({"focalLengthX":500,"focalLengthY":501,"principalPointX":320,"principalPointY":240})",
       {500, 501, 320, 240}},
      {"focal length only", R"({"focalLength":400})", {400, 400, -1, -1}},
      {"zero y falls back",
       R"({"focalLengthX":300,"focalLengthY":0,"focalLength":400})",
       {400, 400, -1, -1}},
      {"null counts as absent", R"({"focalLengthX":null,"principalPointX":10})", {-1, -1, 10, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputSample sample = readOne(R"({"frames":[{"cameraInd":0,"cameraParameters":)" +
                                       c.parameters + R"(}],"number":0,"time":1})");
    const api::CameraParameters& read = sample.frames->at(0).cameraParameters;
    EXPECT_EQ(read.focalLengthX, c.expected.focalLengthX);
    EXPECT_EQ(read.focalLengthY, c.expected.focalLengthY);
    EXPECT_EQ(read.principalPointX, c.expected.principalPointX);
    EXPECT_EQ(read.principalPointY, c.expected.principalPointY);
  }
}

TEST_F(JsonlReaderTest, ReplacesTheOutputKeyOfReferencePoseLines) {
  // The text is compared exactly. The keys stand in sorted order and without spaces, the form in
  // which nlohmann::json writes an object, so writing the line out again changes nothing but the
  // key.
  const std::string output = R"({"output":{"position":{"x":1,"y":2,"z":3}},"time":1})";
  EXPECT_EQ(*readOne(output).poseLine,
            R"({"outputPrevious":{"position":{"x":1,"y":2,"z":3}},"time":1})");
  const std::string truth = R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"time":1})";
  EXPECT_EQ(*readOne(truth).poseLine, truth);
}

TEST_F(JsonlReaderTest, CrLfAndAFinalLineWithoutLineFeedReadAsLines) {
  const std::vector<std::string> lines = {
      R"({"version":"1.0.0"})",
      R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})",
      R"({"sensor":{"type":"accelerometer","values":[1,2,3]},"time":2})"};
  for (const std::string& end : {std::string("\n"), std::string("\r\n")}) {
    // Names the line end by its length, 1 or 2, since the characters themselves would not be
    // visible in a message.
    SCOPED_TRACE(end.size());
    const std::vector<InputSample> samples = read(lines, end);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_TRUE(samples[1].gyroscope);
    EXPECT_EQ(samples[2].time, 2);
  }
  // The last record ends with the file and no line feed; it must still count as the second sample.
  writeFile(path("data.jsonl"), lines[0] + "\n" + lines[1]);
  std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(directory_, parameters_);
  EXPECT_EQ(replay_test::drain(*input).size(), 2u);
}

TEST_F(JsonlReaderTest, RewindStartsAgainAtTheFirstLine) {
  writeJsonl({R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})",
              R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":2})"});
  std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(directory_, parameters_);
  // Read to the end first, so rewind() has to clear the end-of-file state as well as move back to
  // the start.
  EXPECT_EQ(replay_test::drain(*input).size(), 2u);
  input->rewind();
  const std::vector<InputSample> again = replay_test::drain(*input);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].time, 1);
}

// A damaged line gives an empty sample and a warning naming it; the lines around it are read.
TEST_F(JsonlReaderTest, DamagedLinesAreSkippedWithTheirReasons) {
  struct Case {
    const char* name;
    std::string line;
    // A part of the expected warning. Where it stops after the opening bracket, the reason that
    // follows is left open.
    const char* message;
  };
  // Some lines are not JSON at all, while others parse but do not fit a record. 8e71 and 1e300 are
  // of the second kind: both are valid JSON numbers, but the first is too large for an int and the
  // second for a float, whose limit is about 3.4e38.
  const Case cases[] = {
      {"empty line", "", "Malformed JSON line at line 2 of data.jsonl, skipped: \n"},
      {"not JSON",
       R"({"time":1,)",
       "Malformed JSON line at line 2 of data.jsonl, skipped: {\"time\":1,\n"},
      {"NaN literal",
       R"({"sensor":{"type":"gyroscope","values":[NaN,0,0]},"time":1})",
       "Malformed JSON line"},
      {"not an object", "[1,2]", "Not a JSON object at line 2 of data.jsonl, skipped: [1,2]\n"},
      {"record without a time",
       R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})",
       "Record without a time at line 2"},
      {"nothing but a time", R"({"time":1})", "Record with nothing but a time at line 2"},
      {"frames without number", R"({"frames":[{"cameraInd":0}],"time":1})", "Unreadable record ("},
      {"negative width",
       R"({"frames":[{"cameraInd":0,"height":480,"width":-1}],"number":0,"time":1})",
       "Unreadable record (`width` is negative) at line 2"},
      {"camera index 5",
       R"({"frames":[{"cameraInd":5}],"number":0,"time":1})",
       "Unreadable record (camera index 5 outside 0 to 4) at line 2"},
      {"short values",
       R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})",
       "Unreadable record ("},
      {"values not an array",
       R"({"sensor":{"type":"gyroscope","values":"1,2,3"},"time":1})",
       "Unreadable record ("},
      {"frame number beyond an int",
       R"({"frames":[{"cameraInd":0}],"number":8e71,"time":1})",
       "Unreadable record (`number` is no number that fits its field)"},
      {"feature beyond a float",
       R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1e300,2]}]}],"number":1,"time":1})",
       "Unreadable record (`point` is no number that fits its field)"},
      {"time as text",
       R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":"1"})",
       "Unreadable record ("},
      {"colour format",
       R"({"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":0,"time":1})",
       "Unreadable record (Unsupported recorder color format bgr)"},
      {"lidar model",
       R"({"lidar":{"dataFile":"scan.bin","model":"Velodyne"},"time":1})",
       "Unreadable record (unknown lidar model `Velodyne`)"},
      {"GNSS without accuracy",
       R"({"gps":{"altitude":3,"latitude":60,"longitude":24},"time":1})",
       "Unreadable record ("},
      {"external pose without position",
       R"({"externalPose":{"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":1})",
       "Unreadable record ("},
  };
  // One Livox record of 19 bytes. With the file in place, the case with the unknown lidar model
  // can fail only on the model and not on a missing file.
  writeFile(path("scan.bin"), std::string(19, '\0'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const std::vector<InputSample> samples =
        read({R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":0.5})",
              c.line,
              R"({"sensor":{"type":"accelerometer","values":[1,2,3]},"time":2})"});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // The empty sample passes at once, ahead of the IMU readings held back around it.
    ASSERT_EQ(samples.size(), 3u);
    // A record that fails halfway must not leave the parts that were read before the failure.
    EXPECT_FALSE(samples[0].gyroscope || samples[0].frames || samples[0].gnss || samples[0].lidar ||
                 samples[0].externalPose);
    EXPECT_EQ(samples[0].time, 0);
    EXPECT_TRUE(samples[1].gyroscope);
    EXPECT_TRUE(samples[2].accelerometer);
  }
}

// Lines as "g1.005" (gyroscope), "a1.005" (accelerometer) or "f1.005" (frame set) with their times;
// each sample read is written the same way.
std::string shorthand(const InputSample& sample) {
  // '?' stands for a sample without any of the three, such as the empty one of a damaged line, so
  // it would show in a comparison.
  const char kind = sample.gyroscope ? 'g' : sample.accelerometer ? 'a' : sample.frames ? 'f' : '?';
  // Three decimals always, so a line given as "g1.0" is expected back as "g1.000".
  return kind + util::format("%.3f", sample.time);
}

std::string lineOf(const std::string& code) {
  // All after the first letter is the time; std::stod throws if it is not a number.
  const double time = std::stod(code.substr(1));
  if (code[0] == 'f') {
    // A list of one object. array() is spelled out so that the braces cannot be taken for an
    // object instead.
    const nlohmann::json frames = nlohmann::json::array({{{"cameraInd", 0}}});
    return nlohmann::json{{"frames", frames}, {"number", 0}, {"time", time}}.dump();
  }
  // Any letter but 'f' and 'g' gives an accelerometer line.
  const char* type = code[0] == 'g' ? "gyroscope" : "accelerometer";
  return nlohmann::json{{"sensor", {{"type", type}, {"values", {1, 2, 3}}}}, {"time", time}}.dump();
}

// One IMU line whose time jumps ahead of its sensor's next line is dropped with a warning naming
// it, rather than passed on to make the session refuse every later reading until time catches up.
// Held readings still come before every later sample.
TEST_F(JsonlReaderTest, AnImuLineAheadOfItsSensorsNextLineIsDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> read;
    std::vector<std::string> warnings;
  };
  // A held reading is dropped when its sensor's next line is earlier than it but not earlier than
  // the reading before it. With 1.0, 1.2, 1.1 the 1.2 goes, since 1.1 still follows 1.0. With
  // 1.00, 1.01, 0.50 nothing goes, since 0.50 lies before 1.00 too and is itself the odd one.
  // After a jump from 1.00 to 5.00 the next line at 5.01 confirms the new time. The sensors are
  // judged apart, so a3.005 is compared with a1.010 and not with g3.010.
  const Case cases[] = {
      {"in order, frames after the readings up to their time",
       {"g1.000", "a1.000", "f1.000", "g1.010", "a1.010", "f1.010", "g1.020"},
       {"g1.000", "a1.000", "f1.000", "g1.010", "a1.010", "f1.010", "g1.020"},
       {}},
      {"a reading later than a frame comes after it",
       {"g1.000", "f0.990", "g1.010"},
       {"f0.990", "g1.000", "g1.010"},
       {}},
      {"one gyroscope and one accelerometer line shifted ahead",
       {"g1.000", "a1.000", "g1.005", "a3.005", "g3.010", "a1.010", "f1.012", "g1.015", "a1.015"},
       {"g1.000", "a1.000", "g1.005", "a1.010", "f1.012", "g1.015", "a1.015"},
       // Counted as the other damaged lines: the second is in the count, not on a line of its own.
       {"Accelerometer time ahead of the next reading (3.005000 s, then 1.010000 s) at line 4 of "
        "data.jsonl, skipped: {\"sensor\""}},
      {"two lines swapped",
       {"g1.0", "g1.2", "g1.1", "g1.3"},
       {"g1.000", "g1.100", "g1.300"},
       {"Gyroscope time ahead of the next reading (1.200000 s, then 1.100000 s) at line 2"}},
      {"the first line ahead",
       {"g5.0", "g1.0", "g1.1"},
       {"g1.000", "g1.100"},
       {"at line 1 of data.jsonl"}},
      {"a jump of the clock is kept",
       {"g1.00", "g5.00", "g5.01"},
       {"g1.000", "g5.000", "g5.010"},
       {}},
      {"a line back in time is not taken for the one before it being ahead",
       {"g1.00", "g1.01", "g0.50", "g1.02"},
       {"g1.000", "g1.010", "g0.500", "g1.020"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const std::string& code : c.lines) lines.push_back(lineOf(code));
    testing::internal::CaptureStderr();
    const std::vector<InputSample> samples = read(lines);
    const std::string errors = testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    for (const InputSample& sample : samples) got.push_back(shorthand(sample));
    EXPECT_EQ(got, c.read);
    for (const std::string& warning : c.warnings) {
      EXPECT_NE(errors.find(warning), std::string::npos) << errors;
    }
    // The listed warnings are only searched for, but a case without any must leave stderr empty,
    // so that good data causes no noise.
    if (c.warnings.empty()) {
      EXPECT_EQ(errors, "");
    }
  }
}

TEST_F(JsonlReaderTest, MissingJsonlThrows) {
  try {
    odometry::createInputJSONL(directory_, parameters_);
    // FAIL() returns from the test and does not throw, so the handler below cannot catch it. The
    // missing file has to be noticed on creation, before anything is read.
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // what() gives a C string, but the other side is a std::string, so the texts are compared and
    // not the pointers.
    EXPECT_EQ(error.what(), "Could not open " + directory_ + "/data.jsonl.");
  }
}

TEST_F(JsonlReaderTest, ReadsEachLidarLayout) {
  // Must equal the "time" of the lidar lines written below, since some layouts give point times
  // relative to it.
  const double t = 100.0;
  struct Case {
    const char* name;
    std::string model;
    std::string data;
    std::vector<util::LidarPoint> expected;  // x, time, intensity, reflectivity, valid
    double scanTime;
  };
  std::vector<Case> cases;
  {
    // Records of 19 bytes with the time as nanoseconds after the record's time: 33333333 at byte
    // 12 becomes t + 0.033333333. The second record leaves it at zero and so lies at t itself.
    std::string livox(2 * 19, '\0');
    put<float>(livox, 0, 1.0f);
    put<std::uint32_t>(livox, 12, 33333333u);
    put<std::uint8_t>(livox, 16, 9);
    put<float>(livox, 19, 2.0f);
    livox += std::string(10, '\0');  // a partial record is ignored
    cases.push_back({"Livox offsets in nanoseconds",
                     "Livox MID-70",
                     livox,
                     {{1, 0, 0, t + 0.033333333, 0, 9, 1}, {2, 0, 0, t, 0, 0, 1}},
                     t});
  }
  {
    // Records of 48 bytes. The time is again an offset in nanoseconds, here at byte 20: 1000000
    // becomes 0.001 s. The intensity is a float and the reflectivity a 16-bit number.
    std::string ouster(2 * 48, '\0');
    put<float>(ouster, 0, 3.0f);
    put<float>(ouster, 16, 0.5f);
    put<std::uint32_t>(ouster, 20, 1000000u);
    put<std::uint16_t>(ouster, 24, 300);
    // The second record is at the origin and dropped.
    cases.push_back({"Ouster drops points at the origin",
                     "Ouster OS0-64",
                     ouster,
                     {{3, 0, 0, t + 0.001, 0.5f, 300, 1}},
                     t});
  }
  {
    // Here the points carry full times, which are kept. Only rings 0 and 3 have a point, so rings
    // 1 and 2 are filled with points marked as not valid, which take the time 100.5 of the point
    // before them.
    std::string hesai(3 * 48, '\0');
    put<float>(hesai, 0, 1.0f);
    put<double>(hesai, 24, 100.5);
    put<std::uint16_t>(hesai, 32, 0);
    put<float>(hesai, 48, 2.0f);
    put<double>(hesai, 48 + 24, 100.6);
    put<std::uint16_t>(hesai, 48 + 32, 3);
    put<float>(hesai, 96, 5.0f);
    put<std::uint16_t>(hesai, 96 + 32, 40);  // no such ring: dropped
    cases.push_back({"Hesai fills missing rings",
                     "Hesai PandarXT-32",
                     hesai,
                     {{1, 0, 0, 100.5, 0, 0, 1},
                      {0, 0, 0, 100.5, 0, 0, 0},
                      {0, 0, 0, 100.5, 0, 0, 0},
                      {2, 0, 0, 100.6, 0, 0, 1}},
                     t});
  }
  {
    // The point times run on another clock and are moved so that the scan starts at the record's
    // time: 50.0 becomes 100 and 50.25 becomes 100.25. The distance between them stays.
    std::string robosense(2 * 32, '\0');
    put<float>(robosense, 0, 1.0f);
    put<float>(robosense, 16, 7.0f);
    put<double>(robosense, 24, 50.0);
    put<float>(robosense, 32, 2.0f);
    put<float>(robosense, 32 + 16, 8.0f);
    put<double>(robosense, 32 + 24, 50.25);
    cases.push_back({"RoboSense shifts to the record time",
                     "RoboSense M1",
                     robosense,
                     {{1, 0, 0, t, 7, 0, 1}, {2, 0, 0, t + 0.25, 8, 0, 1}},
                     t});
  }
  {
    // Records of 23 bytes. The scan takes its time from the points and not from the line: 60.25,
    // although that point comes second. The dropped third point has a time of 0, which must not
    // count as the earliest. The points stay in the order of the file.
    std::string xyzirt(3 * 23, '\0');
    put<float>(xyzirt, 0, 1.0f);
    put<std::uint8_t>(xyzirt, 12, 4);
    put<double>(xyzirt, 15, 60.5);
    put<float>(xyzirt, 23, 2.0f);
    put<std::uint8_t>(xyzirt, 23 + 12, 5);
    put<double>(xyzirt, 23 + 15, 60.25);
    put<float>(xyzirt, 46, 3.0f);  // intensity 0: dropped
    cases.push_back({"XYZIRT takes the earliest point time",
                     "RoboSense M1 XYZIRT",
                     xyzirt,
                     {{1, 0, 0, 60.5, 4, 0, 1}, {2, 0, 0, 60.25, 5, 0, 1}},
                     60.25});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("scan.bin"), c.data);
    const InputSample sample =
        readOne(R"({"lidar":{"dataFile":"scan.bin","model":")" + c.model + R"("},"time":100})");
    ASSERT_TRUE(sample.lidar);
    const util::LidarSample& scan = *sample.lidar;
    EXPECT_EQ(scan.time, c.scanTime);
    ASSERT_EQ(scan.points.size(), c.expected.size());
    // The latest point time, wherever it stands in the scan: in the XYZIRT case it is the first
    // point's 60.5.
    double endTime = 0;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(scan.points[i].x, c.expected[i].x);
      // Compared within a nanosecond, because the offsets are added in floating point.
      EXPECT_NEAR(scan.points[i].time, c.expected[i].time, 1e-9);
      EXPECT_EQ(scan.points[i].intensity, c.expected[i].intensity);
      EXPECT_EQ(scan.points[i].reflectivity, c.expected[i].reflectivity);
      EXPECT_EQ(scan.points[i].valid, c.expected[i].valid);
      endTime = std::max(endTime, c.expected[i].time);
    }
    EXPECT_NEAR(scan.endTime, endTime, 1e-9);
  }
}

TEST_F(JsonlReaderTest, ShiftsXyzirtScansByTheLidarTimeShift) {
  // The shift is added to the points, and the start and end of the scan move with them: 60.0
  // becomes 60.5 in all three. The line's own time of 1 has no part in it.
  parameters_.lidarTimeShiftSeconds = 0.5;
  std::string xyzirt(23, '\0');
  put<std::uint8_t>(xyzirt, 12, 4);
  put<double>(xyzirt, 15, 60.0);
  writeFile(path("scan.bin"), xyzirt);
  const InputSample sample =
      readOne(R"({"lidar":{"dataFile":"scan.bin","model":"RoboSense M1 XYZIRT"},"time":1})");
  EXPECT_EQ(sample.lidar->time, 60.5);
  EXPECT_EQ(sample.lidar->endTime, 60.5);
  EXPECT_EQ(sample.lidar->points[0].time, 60.5);
}

TEST_F(JsonlReaderTest, MissingOrOutsideLidarFilesWarnOnceAndCarryOnlyTheTime) {
  // This file does exist, so the reader must refuse it for where it lies and not because it is
  // missing. It is asked for by a relative and by an absolute path.
  const std::string outside = path("../outside.bin");
  writeFile(outside, std::string(19, '\0'));
  testing::internal::CaptureStderr();
  const std::vector<InputSample> samples = read({
      R"({"lidar":{"dataFile":"missing.bin","model":"Livox MID-70"},"time":1})",
      R"({"lidar":{"dataFile":"other.bin","model":"Livox MID-70"},"time":2})",
      R"({"lidar":{"dataFile":"../outside.bin","model":"Livox MID-70"},"time":3})",
      R"({"lidar":{"dataFile":")" + outside + R"(","model":"Livox MID-70"},"time":4})",
  });
  const std::string errors = testing::internal::GetCapturedStderr();
  // It lies beside the dataset folder and not in it, so the test deletes it itself.
  std::remove(outside.c_str());
  ASSERT_EQ(samples.size(), 4u);
  // Neither a missing nor a refused file makes the line unreadable: its sample still comes, with
  // the time and no scan.
  for (const InputSample& sample : samples) EXPECT_FALSE(sample.lidar);
  EXPECT_EQ(samples[3].time, 4);
  const std::string missing = "Lidar data file(s) not found: ";
  EXPECT_EQ(errors.find(missing), errors.rfind(missing)) << errors;
  EXPECT_NE(errors.find("Refusing a path outside the dataset folder: ../outside.bin"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Refusing a path outside the dataset folder: " + outside),
            std::string::npos)
      << errors;
}

TEST_F(JsonlReaderTest, EstimatesTheFrameRateFromFrameSetLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ok;
    double fps;
  };
  std::vector<std::string> thirty = {R"({"version":"1.0.0"})"};
  // Frames 0 to 300 at n / 30 seconds. From the second (1/30 s) to the last (10 s) there are 299
  // steps in 299/30 s, which gives 30 per second. The gyroscope lines between them must not be
  // counted.
  for (int n = 0; n <= 300; ++n) {
    nlohmann::json line = {
        {"frames", nlohmann::json::array({{{"cameraInd", 0}}})}, {"number", n}, {"time", n / 30.0}};
    thirty.push_back(line.dump());
    thirty.push_back(R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})");
  }
  const std::string frame0 = R"({"frames":[],"number":0,"time":0})";
  const std::string frame1 = R"({"frames":[],"number":1,"time":0.1})";
  const std::string frame2 = R"({"frames":[],"number":2,"time":0.2})";
  // The rate needs time between the second and the last frame line. With two lines these are the
  // same one, and in the last case both stand at 0.1 s, so there is no estimate. In the malformed
  // case the line at 0.1 s becomes the second, and two steps in 0.2 s give 10.
  const Case cases[] = {
      {"30 per second, from the 2nd and last", thirty, true, 30},
      {"two frame lines", {frame0, frame1}, false, -1},
      {"a malformed second frame line is passed over",
       {frame0, R"({"frames":)", frame1, frame2, R"({"frames":[],"number":3,"time":0.3})"},
       true,
       10},
      {"no time passes", {frame0, frame1, frame1}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeJsonl(c.lines);
    std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(directory_, parameters_);
    // Starts at 0, so an expected -1 shows that the reader writes the value on failure too.
    double fps = 0;
    EXPECT_EQ(input->scanFrames(&fps), c.ok);
    EXPECT_EQ(fps, c.fps);
  }
}

TEST_F(JsonlReaderTest, RecordedColourFormatsComeFromTheFirstWellFormedFrameSetLine) {
  using quillmere::ColorFormat;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::map<int, ColorFormat> formats;
  };
  const std::string stereo =
      R"({"frames":[{"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"rgb"}],)"
      R"("number":0,"time":0})";
  // A first line without formats gives an empty map, even if the line after it has them. An
  // unknown name such as "cmyk" only leaves out its camera here, whereas reading a record with an
  // unsupported format makes the whole record unreadable.
  const Case cases[] = {
      {"per camera",
       {R"({"version":"1.0.0"})", stereo},
       {{0, ColorFormat::GRAY}, {1, ColorFormat::RGB}}},
      {"a malformed line is passed over",
       {R"({"frames":[)", stereo},
       {{0, ColorFormat::GRAY}, {1, ColorFormat::RGB}}},
      {"only the first frame-set line counts",
       {R"({"frames":[{"cameraInd":0}],"number":0,"time":0})", stereo},
       {}},
      {"unknown names and missing camera indices are left out",
       {R"({"frames":[{"cameraInd":0,"colorFormat":"cmyk"},{"colorFormat":"gray"}],"number":0,"time":0})"},
       {}},
      {"no frame-set line", {R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeJsonl(c.lines);
    std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(directory_, parameters_);
    EXPECT_EQ(input->recordedColorFormats(), c.formats);
  }
}

TEST_F(JsonlReaderTest, CountsCamerasUpToTheFirstWithoutImages) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int count;
    std::string camera1;
    bool camera1IsFolder;
  };
  // Camera 0 uses "data" or "frames" names and camera 1 those ending in 2. The count stops at the
  // first gap, so data3.mp4 is not reached without a camera 1. Where two containers exist for one
  // camera, .mov is taken before .avi.
  const Case cases[] = {
      {"none", {}, 0, "", false},
      {"video and image folder", {"data.mp4", "frames2/00000000.png"}, 2, "frames2", true},
      {"gap at camera 1", {"data.mp4", "data3.mp4"}, 1, "", false},
      {"each camera tries every extension",
       {"data.mkv", "data2.mov", "data2.avi"},
       2,
       "data2.mov",
       false},
      {"an unknown container is not found", {"data.webm"}, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of an earlier case would still be found, so the folder is made anew. "frames2" then
    // exists in every case, mostly empty, and an empty image folder must not count as a camera.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_ + "/frames2");
    // Needed even without lines, because creating the reader throws when data.jsonl is missing.
    writeJsonl({});
    // One letter is enough: the videos are looked up by name and not opened.
    for (const std::string& file : c.files) writeFile(path(file), "x");
    std::unique_ptr<odometry::InputI> input = odometry::createInputJSONL(directory_, parameters_);
    EXPECT_EQ(input->getVideoCount(), c.count);
    // Starts as the opposite of what is expected, so the check fails if the reader leaves it
    // unset, also when there is no camera 1.
    bool isFolder = !c.camera1IsFolder;
    const std::string camera1 = input->getVideoPath(1, &isFolder);
    EXPECT_EQ(camera1, c.camera1.empty() ? "" : path(c.camera1));
    EXPECT_EQ(isFolder, c.camera1IsFolder);
  }
}

TEST(ParseJsonPose, NeedsPositionAndTime) {
  // The whole record is passed and not just the pose object, because the time stands beside that
  // object. Either part missing must throw rather than give a pose with made-up zeros.
  const nlohmann::json missingTime =
      nlohmann::json::parse(R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}}})");
  EXPECT_THROW(odometry::parseJsonPose(missingTime, "groundTruth"), nlohmann::json::exception);
  const nlohmann::json missingPosition = nlohmann::json::parse(R"({"groundTruth":{},"time":1})");
  EXPECT_THROW(odometry::parseJsonPose(missingPosition, "groundTruth"), nlohmann::json::exception);
}

TEST(ParseJsonLine, StrictThrowsAndLenientDiscards) {
  // The flag chooses how a failure is told: true throws, false returns a discarded value, which
  // the caller must test for before using it.
  EXPECT_THROW(odometry::parseJsonLine("{", true), nlohmann::json::parse_error);
  EXPECT_TRUE(odometry::parseJsonLine("{", false).is_discarded());
  // Comments are not JSON.
  EXPECT_TRUE(odometry::parseJsonLine(R"({"a":1} // c)", false).is_discarded());
}

}  // namespace
