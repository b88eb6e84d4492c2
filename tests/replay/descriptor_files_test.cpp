/*
 * Runs the descriptor parser and detector stages over scripted samples and small binary files,
 * then inspects the key points on the samples that come out. Helpers build the raw record bytes
 * and the frames, and the fixture wraps a scripted source in a new parser stage and drains it. The
 * folder's files must therefore be written before the stage runs. Tests of warnings also capture
 * stderr around that run, since the stage reports bad or missing data there and still passes the
 * sample on.
 */
#include "replay/descriptor_files.hpp"

#include "util/text.hpp"

#include "dataset_folder.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using odometry::InputSample;
using replay_test::drain;
using replay_test::frameSample;
using replay_test::ScriptedSource;

// Values for one test record. The parser returns size as the key point's attribute, and extra is
// written only in the "64BfffBB" layout.
struct Point {
  float x, y, size, scale;
  int extra;
};

// One record of `layout` ("64BfffBB" or "64Bfffffii") with descriptor bytes all `fill`.
std::string record(const std::string& layout, const Point& point, uint8_t fill) {
  // The short layout takes 64 descriptor bytes, three floats and two single bytes, 78 in all.
  // Bytes not filled in below stay zero.
  std::string bytes(layout == "64BfffBB" ? 78 : 96, '\0');
  std::memset(bytes.data(), fill, 64);
  std::memcpy(bytes.data() + 64, &point.x, 4);
  std::memcpy(bytes.data() + 68, &point.y, 4);
  std::memcpy(bytes.data() + 72, &point.size, 4);
  if (layout == "64BfffBB") {
    bytes[76] = static_cast<char>(point.extra & 0xff);
    // The extra byte comes before the scale byte. Going through int first drops the fraction and
    // lets the mask keep the low 8 bits: 300 becomes 300 - 256 = 44.
    bytes[77] = static_cast<char>(static_cast<int>(point.scale) & 0xff);
  } else {
    // Here the scale is a whole float at the same offset, so 300 survives.
    std::memcpy(bytes.data() + 76, &point.scale, 4);
  }
  return bytes;
}

// A frame with a blank image for each camera. The images matter because the stage numbers its
// files by counting only samples that have them; the points used in these tests may lie outside
// the 4 by 4 pixels.
InputSample frameWithImage(int number, int cameras = 1) {
  InputSample sample = frameSample(number, number, cameras);
  sample.images.emplace();
  for (int c = 0; c < cameras; ++c) {
    (*sample.images)[c] = util::Bitmap::createZeroed(4, 4, quillmere::ColorFormat::GRAY);
  }
  return sample;
}

class DescriptorFilesTest : public replay_test::DatasetFolderTest {
 protected:
  // Builds a new stage on each call, so the frame count starts at 0 and a rewritten info.json
  // takes effect.
  std::vector<InputSample> parse(std::vector<InputSample> script) {
    const auto filter = odometry::createFilterFreakParser(
        std::make_shared<ScriptedSource>(std::move(script)), directory_);
    return drain(*filter);
  }
};

TEST_F(DescriptorFilesTest, ReadsTheLayoutThatInfoJsonNamesByDescriptorPath) {
  struct Case {
    const char* name;
    std::string info;
    std::string layout;
  };
  // Both shapes of "data" must work. The second also shows that a null entry, and another folder's
  // entry without a layout, are passed over.
  const Case cases[] = {
      {"array of entries",
       R"({"data": [{"name": "freak1/", "binary layout": "64BfffBB"}]})",
       "64BfffBB"},
      {"object of entries",
       R"({"data": {"a": {"name": "other/"}, "b": {"name": "freak1/", "binary layout": "64Bfffffii"}, "c": null}})",
       "64Bfffffii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("info.json"), c.info);
    std::filesystem::create_directories(path("freak1"));
    // The 22 trailing bytes are less than one record in either layout and must be dropped, leaving
    // two points.
    writeFile(path("freak1/00000007.bin"),
              record(c.layout, {1.5f, 2.5f, 3.0f, 300.0f, 9}, 0xab) +
                  record(c.layout, {4, 5, 6, 2, 0}, 0x01) + std::string(22, '\0'));
    // The frame is number 0 while the file is number 7, so only the descriptor path can lead to
    // it.
    InputSample sample = frameWithImage(0, 2);
    (*sample.frames)[0].descriptorPath = "freak1/00000007.bin";
    (*sample.frames)[0].keyPoints.resize(3);  // replaced, not added to
    const InputSample out = parse({sample}).at(0);
    const std::vector<tracker::Descriptor512>& keyPoints = (*out.frames)[0].keyPoints;
    ASSERT_EQ(keyPoints.size(), 2u);
    EXPECT_EQ(keyPoints[0].descriptor[63], 0xab);
    EXPECT_EQ(keyPoints[0].x, 1.5f);
    EXPECT_EQ(keyPoints[0].y, 2.5f);
    EXPECT_EQ(keyPoints[0].attribute, 3.0f);
    // "64BfffBB" keeps the low 8 bits of the scale.
    EXPECT_EQ(keyPoints[0].scale, c.layout == "64BfffBB" ? 44.0f : 300.0f);
    // Parser records give no response, so the field holds -1. Detector files fill it and leave the
    // scale at -1 instead.
    EXPECT_EQ(keyPoints[0].reserved, -1.0f);
    EXPECT_EQ(keyPoints[1].x, 4.0f);
    // Camera 1 has no descriptor path.
    EXPECT_TRUE((*out.frames)[1].keyPoints.empty());
  }
}

TEST_F(DescriptorFilesTest, WithoutInfoJsonReadsNumbered96ByteRecordsByFrameCount) {
  std::filesystem::create_directories(path("freak1"));
  std::filesystem::create_directories(path("freak2"));
  // Camera 0 reads from "freak1" and camera 1 from "freak2"; the different x values, 7 and 9,
  // would reveal a mix-up.
  writeFile(path("freak1/00000001.bin"), record("64Bfffffii", {7, 8, 1, 2, 0}, 3));
  writeFile(path("freak2/00000001.bin"), record("64Bfffffii", {9, 9, 1, 2, 0}, 3));
  // An entry named "freak2/" alone selects no layout.
  writeFile(path("info.json"), R"({"data": [{"name": "freak2/", "binary layout": "64BfffBB"}]})");
  // The frame numbers 5, 6 and 8 match no file, so a lookup by frame number would find nothing.
  const std::vector<InputSample> out =
      parse({frameWithImage(5, 2), frameSample(6, 6), frameWithImage(8, 2)});
  ASSERT_EQ(out.size(), 3u);
  // There is no 00000000.bin for the first counted frame, which still comes through, without key
  // points.
  EXPECT_TRUE((*out[0].frames)[0].keyPoints.empty());
  // The frame without images is not counted: the third sample is the stage's frame 1.
  ASSERT_EQ((*out[2].frames)[0].keyPoints.size(), 1u);
  EXPECT_EQ((*out[2].frames)[0].keyPoints[0].x, 7.0f);
  EXPECT_EQ((*out[2].frames)[1].keyPoints[0].x, 9.0f);
}

TEST_F(DescriptorFilesTest, SkipsNonFinitePointsWithAWarning) {
  std::filesystem::create_directories(path("freak1"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  writeFile(path("freak1/00000000.bin"),
            record("64Bfffffii", {nan, 1, 1, 1, 0}, 0) + record("64Bfffffii", {2, 3, 1, 1, 0}, 0));
  testing::internal::CaptureStderr();
  const InputSample out = parse({frameWithImage(0)}).at(0);
  // Compares the whole output, so a second warning, or one for the finite point, would fail.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Non-finite point coordinates: [nan, 1.000000].\n");
  ASSERT_EQ((*out.frames)[0].keyPoints.size(), 1u);
  EXPECT_EQ((*out.frames)[0].keyPoints[0].x, 2.0f);
}

TEST_F(DescriptorFilesTest, RefusesDescriptorPathsOutsideTheFolder) {
  writeFile(path("info.json"), R"({"data": [{"name": "freak1/", "binary layout": "64BfffBB"}]})");
  // The file exists and holds a valid record, so the empty result comes from the refusal and not
  // from a missing file.
  writeFile(path("../outside.bin"), record("64BfffBB", {1, 1, 1, 1, 0}, 0));
  InputSample sample = frameWithImage(0);
  (*sample.frames)[0].descriptorPath = "../outside.bin";
  testing::internal::CaptureStderr();
  const InputSample out = parse({sample}).at(0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("Refusing a path outside the dataset folder"),
      std::string::npos);
  // The file lies outside the test's own folder, whose removal does not cover it.
  std::filesystem::remove(path("../outside.bin"));
  EXPECT_TRUE((*out.frames)[0].keyPoints.empty());
}

TEST_F(DescriptorFilesTest, DetectorFilesGiveResponsesAndAMissingOneNone) {
  std::filesystem::create_directories(path("freak-bin1"));
  // 64 descriptor bytes and five floats make 84. The fifth float, at offset 80, is the response.
  std::string bytes(84, '\0');
  const float values[] = {1, 2, 3, 0, 0.75f};
  std::memcpy(bytes.data() + 64, values, sizeof(values));
  writeFile(path("freak-bin1/00000000.bin"), bytes);
  const auto detector =
      odometry::createFilterFreakDetector(std::make_shared<ScriptedSource>(std::vector<InputSample>{
                                              frameWithImage(0), frameSample(1, 1)}),
                                          directory_);
  const std::vector<InputSample> out = drain(*detector);
  ASSERT_EQ((*out.at(0).frames)[0].keyPoints.size(), 1u);
  EXPECT_EQ((*out[0].frames)[0].keyPoints[0].reserved, 0.75f);
  EXPECT_EQ((*out[0].frames)[0].keyPoints[0].scale, -1.0f);
  // A new stage counts from 0 again: the first frame finds its file and the second, number 1, does
  // not.
  const auto missing =
      odometry::createFilterFreakDetector(std::make_shared<ScriptedSource>(std::vector<InputSample>{
                                              frameWithImage(0), frameWithImage(1)}),
                                          directory_);
  testing::internal::CaptureStderr();
  const std::vector<InputSample> withoutFiles = drain(*missing);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No detector key-point file " +
                                                        path("freak-bin1/00000001.bin")),
            std::string::npos);
  ASSERT_EQ(withoutFiles.size(), 2u);
  EXPECT_EQ((*withoutFiles[1].frames)[0].keyPoints.size(), 0u);
}

TEST_F(DescriptorFilesTest, MalformedInfoJsonThrows) {
  struct Case {
    std::string info;
    std::string message;
  };
  const Case cases[] = {
      {R"({"data": 5})", "info.json: \"data\" must be"},
      {R"({"data": [7]})", "info.json: an entry of \"data\" is no object"},
      {R"({"data": [{"name": "freak1/"}]})", "info.json: the \"freak1/\" entry has no"},
      {R"({"data": [{"name": "freak1/", "binary layout": "32B"}]})",
       "info.json: unknown binary layout 32B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    writeFile(path("info.json"), c.info);
    try {
      // An empty script is enough, because info.json is checked even when no sample arrives.
      parse({});
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix and leaves the rest of the message free.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
  // Not JSON at all counts as no info.json.
  writeFile(path("info.json"), "{");
  EXPECT_TRUE(parse({}).empty());
}

}  // namespace
