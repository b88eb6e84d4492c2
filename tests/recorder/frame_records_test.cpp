// The frame lines, through the recorder that posts them; raw video tracks stand in for the encoder
// unless a test says otherwise.
#include "recorder/frame_records.hpp"

#include "api/camera_parameters.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "recorder/recorder.hpp"
#include "tracker/frame.hpp"

#include "recording_folder.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Small enough that a grey image is only 64 * 48 = 3072 bytes.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kGray = 1;
constexpr int kRgb = 2;
constexpr int kRgba = 3;
constexpr int kGray16 = 7;

// Gives each test a recorder writing to its own folder. A test posts its frames, then calls
// finish() or finishFrameLines() once, because either one destroys the recorder before reading the
// lines back.
class FrameRecordsTest : public recorder_test::RecordingFolderTest {
 protected:
  void SetUp() override {
    RecordingFolderTest::SetUp();
    folder_ = path("rec");
    // Has to be set before create(), which receives the parameters; a test that wants the encoder
    // must build a new recorder.
    parameters_.useBinaryRecorder = true;
    recorder_ = recorder::Recorder::create(folder_, parameters_);
  }

  // Ends the recording and returns its lines after the version line.
  std::vector<std::string> finish() {
    // Destroying the recorder completes the file, so this comes before the read. Afterwards
    // recorder_ is null and nothing more can be recorded through it.
    recorder_.reset();
    std::vector<std::string> lines = readLines(folder_ + "/data.jsonl");
    EXPECT_FALSE(lines.empty());
    // A failed EXPECT does not leave the function, so this guard keeps erase() away from an empty
    // vector.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // The frame-set lines only, parsed.
  std::vector<json> finishFrameLines() {
    std::vector<json> frameLines;
    for (const std::string& line : finish()) {
      json value = json::parse(line);
      // Dropped-frame lines have no "frames" key and are left out here, so indices into the result
      // count frame sets only.
      if (value.contains("frames")) frameLines.push_back(std::move(value));
    }
    return frameLines;
  }

  // The size is for packed rows: image(2) holds 64 * 48 * 2 = 6144 bytes. The fill value does not
  // matter, as the tests look at the lines and not at the pixels.
  std::vector<std::uint8_t> image(int bytesPerPixel, int width = kWidth, int height = kHeight) {
    return std::vector<std::uint8_t>(width * height * bytesPerPixel, 3);
  }

  std::string folder_;
  // Kept as a member so that a test can change a setting and create the recorder again.
  odometry::OdometryRunParameters parameters_;
  std::unique_ptr<recorder::Recorder> recorder_;
};

// Builds a descriptor whose fields can be told apart in the written file: y is x + 1 and the
// attribute is fixed at 2.5. The scale is a full int, so a test can pass one that does not fit in
// a byte.
tracker::InputDescriptor descriptor(std::uint8_t fill, float x, std::int32_t extra, int scale) {
  tracker::InputDescriptor d;
  d.descriptor.fill(fill);
  d.x = x;
  d.y = x + 1;
  d.attribute = 2.5f;
  // Copies the bits unchanged rather than converting the number, so the bytes of extra can be
  // looked for in the file.
  std::memcpy(&d.unused, &extra, sizeof(extra));
  d.scale = scale;
  return d;
}

}  // namespace

// Keys a line does not set keep the value of the last line that set them; an image that is not
// in the video track is marked so the replay does not take a video frame for it.
TEST_F(FrameRecordsTest, MonoFramesCarryOverWhatALineDoesNotSet) {
  testing::internal::CaptureStderr();  // the refused images' warnings
  const auto gray = image(1);
  const auto rgba = image(4);
  api::CameraParameters intrinsics{500.0, 501.0, 32.0, 24.5};
  // None of these four numbers may reach the third line, not even the positive 700 and 30: the set
  // is ignored as a whole and the earlier intrinsics stay.
  api::CameraParameters unsetIntrinsics{-1.0, 700.0, 0.0, 30.0};
  recorder_->recordMonoFrame(kWidth, kHeight, gray.data(), &intrinsics, kGray, 1.0, 30.0);
  // Without pixels, the size 0 by -1 and the RGB format set nothing, so the line repeats 64 by 48
  // and "gray". It is marked missingBitmap, but no dropped-frame line precedes it, since no image
  // was refused.
  recorder_->recordMonoFrame(0, -1, nullptr, nullptr, kRgb, 2.0, 30.0);
  // The mark from the line before must vanish again: missingBitmap is decided for each line and
  // does not carry over.
  recorder_->recordMonoFrame(kWidth, kHeight, gray.data(), &unsetIntrinsics, kGray, 3.0, 30.0);
  // The track began with grey images and refuses this one. The refusal posts a dropped-frame line,
  // which takes no number, and the frame line after it still switches the format to "rgb" and gets
  // number 3.
  recorder_->recordMonoFrame(kWidth, kHeight, rgba.data(), nullptr, kRgba, 4.0, 30.0);
  const std::string parameters = R"("cameraParameters":{"focalLengthX":500.0,"focalLengthY":501.0,)"
                                 R"("principalPointX":32.0,"principalPointY":24.5},)";
  // The comparison is on text, so it also fixes the key order and the number form. The keys come
  // out alphabetically, as nlohmann::json sorts object keys by default.
  const std::vector<std::string> expected = {
      R"({"frames":[{"cameraInd":0,)" + parameters +
          R"("colorFormat":"gray","height":48,"width":64}],"number":0,"time":1.0})",
      R"({"frames":[{"cameraInd":0,)" + parameters +
          R"("colorFormat":"gray","height":48,"missingBitmap":true,"width":64}],"number":1,)"
          R"("time":2.0})",
      R"({"frames":[{"cameraInd":0,)" + parameters +
          R"("colorFormat":"gray","height":48,"width":64}],"number":2,"time":3.0})",
      R"({"droppedFrame":true,"time":4.0})",
      R"({"frames":[{"cameraInd":0,)" + parameters +
          R"("colorFormat":"rgb","height":48,"missingBitmap":true,"width":64}],"number":3,)"
          R"("time":4.0})",
  };
  EXPECT_EQ(finish(), expected);
  testing::internal::GetCapturedStderr();  // the refused RGBA image's warning
}

TEST_F(FrameRecordsTest, FeatureLinesEmptyTheirListInPlace) {
  const quillmere::MonoFeature mono[] = {{7, 1.5f, 2.5f}, {8, -1.0f, 0.25f}};
  // One stereo feature becomes two points with the same id: (1.5, 2.5) under camera 0 and (3.5,
  // 4.5) under camera 1.
  const quillmere::StereoFeature stereo[] = {{9, 1.5f, 2.5f, 3.5f, 4.5f}};
  // With no list recorded before it, an empty call writes "features":null.
  recorder_->recordMonoFeatures(kWidth, kHeight, nullptr, 0, 1.0);
  recorder_->recordMonoFeatures(kWidth, kHeight, mono, 2, 2.0);
  // The same count of zero after a list of two writes [] instead, so the old features do not carry
  // over. The size 0 by 0 is ignored and 64 by 48 stays.
  recorder_->recordMonoFeatures(0, 0, mono, 0, 3.0);
  recorder_->recordStereoFeatures(kWidth, kHeight, stereo, 1, 4.0);
  const std::vector<std::string> expected = {
      R"({"frames":[{"cameraInd":0,"features":null,"height":48,"missingBitmap":true,"width":64}],)"
      R"("number":0,"time":1.0})",
      R"({"frames":[{"cameraInd":0,"features":[{"id":7,"point":[1.5,2.5]},)"
      R"({"id":8,"point":[-1.0,0.25]}],"height":48,"missingBitmap":true,"width":64}],)"
      R"("number":1,"time":2.0})",
      R"({"frames":[{"cameraInd":0,"features":[],"height":48,"missingBitmap":true,"width":64}],)"
      R"("number":2,"time":3.0})",
      R"({"frames":[{"cameraInd":0,"features":[{"id":9,"point":[1.5,2.5]}],"height":48,)"
      R"("missingBitmap":true,"width":64},{"cameraInd":1,"features":[{"id":9,"point":[3.5,4.5]}],)"
      R"("height":48,"missingBitmap":true,"width":64}],"number":3,"time":4.0})",
  };
  EXPECT_EQ(finish(), expected);
}

// Per-camera numbers are shared by every line kind that takes them; the depth frame of a depth
// line carries the line's own number.
TEST_F(FrameRecordsTest, CamerasNumberTheirFramesAcrossLineKinds) {
  testing::internal::CaptureStderr();  // the refused images' warnings
  const auto gray = image(1);
  const auto depth = image(2);
  api::CameraParameters intrinsics{400.0, 400.0, 32.0, 24.0};
  // Only the second camera has an image and intrinsics. The first still gets a frame entry and
  // uses up its number 0, so numbers count entries, not images.
  recorder_->recordStereoFrames(
      kWidth, kHeight, nullptr, gray.data(), nullptr, &intrinsics, kGray, 1.0, 30.0);
  // Camera 0 receives its first image here, which makes its track a grey one before the depth
  // image arrives.
  recorder_->recordStereoFrames(
      kWidth, kHeight, gray.data(), gray.data(), nullptr, nullptr, kGray, 2.0, 30.0);
  // Depth goes to camera 0 and the two grey images to cameras 1 and 2, so this line shares the
  // counters of cameras 0 and 1 with the stereo lines.
  recorder_->recordMonoFeaturesWithDepth(kWidth,
                                         kHeight,
                                         nullptr,
                                         0,
                                         depth.data(),
                                         kGray16,
                                         gray.data(),
                                         gray.data(),
                                         kGray,
                                         3.0,
                                         0.001,
                                         30.0);
  const std::vector<json> lines = finishFrameLines();
  testing::internal::GetCapturedStderr();  // track 0 holds colour images, so it refuses depth
  // An ASSERT rather than an EXPECT, because the code below indexes up to lines[2].
  ASSERT_EQ(lines.size(), 3u);

  const json& first = lines[0]["frames"];
  // No format was ever set for camera 0 at this point, so the key is absent instead of holding a
  // default.
  EXPECT_FALSE(first[0].contains("colorFormat"));
  EXPECT_TRUE(first[0]["missingBitmap"].get<bool>());
  EXPECT_EQ(first[1]["colorFormat"], "gray");
  EXPECT_FALSE(first[1].contains("missingBitmap"));
  EXPECT_EQ(first[1]["cameraParameters"]["focalLengthX"], 400.0);
  EXPECT_EQ(first[0]["number"], 0);
  EXPECT_EQ(first[1]["number"], 0);
  EXPECT_EQ(lines[1]["frames"][0]["number"], 1);
  EXPECT_EQ(lines[1]["frames"][1]["number"], 1);
  EXPECT_FALSE(lines[1]["frames"][0].contains("missingBitmap"));

  const json& depthLine = lines[2]["frames"];
  ASSERT_EQ(depthLine.size(), 3u);
  EXPECT_EQ(depthLine[0]["cameraInd"], 0);
  EXPECT_EQ(depthLine[0]["number"], 2);  // the line's number
  // The refused depth image still describes itself in the line: format and scale are written next
  // to the missingBitmap mark.
  EXPECT_EQ(depthLine[0]["colorFormat"], "gray16");
  EXPECT_EQ(depthLine[0]["depthScale"], 0.001);
  EXPECT_TRUE(depthLine[0]["missingBitmap"].get<bool>());
  EXPECT_EQ(depthLine[1]["cameraInd"], 1);
  // Camera 1 had 0 and 1 in the stereo lines and goes on with 2, while camera 2 appears for the
  // first time and starts at 0.
  EXPECT_EQ(depthLine[1]["number"], 2);
  EXPECT_EQ(depthLine[2]["cameraInd"], 2);
  EXPECT_EQ(depthLine[2]["number"], 0);
  EXPECT_FALSE(depthLine[2].contains("missingBitmap"));
}

TEST_F(FrameRecordsTest, DepthLinesFillTheirTemplates) {
  testing::internal::CaptureStderr();  // the refused images' warnings
  const auto gray = image(1);
  const auto depth = image(2);
  // This one feature is passed to three of the calls below, so its id 3 and point (10, 20) can be
  // recognised in the parsed lines.
  const quillmere::MonoFeature features[] = {{3, 10.0f, 20.0f}};
  // A colour and depth pair, then frames of other kinds that keep its "type".
  recorder_->recordFrameWithDepth(kWidth,
                                  kHeight,
                                  kWidth / 2,
                                  kHeight / 2,
                                  gray.data(),
                                  depth.data(),
                                  kGray,
                                  kGray16,
                                  false,
                                  1.0,
                                  0.002,
                                  30.0);
  // This call says nothing about a type, so the "depth" that the pair left on camera 0 has to show
  // again.
  recorder_->recordMonoFeatures(kWidth, kHeight, features, 1, 2.0);
  // Features with nothing else: the video tracks take nothing, which a dropped-frame line says.
  recorder_->recordMonoFeaturesWithDepth(
      kWidth, kHeight, features, 1, nullptr, 0, nullptr, nullptr, 0, 3.0, 1.0, 30.0);
  // The depth image is 16 by 12 while the camera stays 64 by 48, so the line needs separate keys
  // for the two sizes.
  recorder_->recordMonoFeaturesWithDepthCamera(kWidth,
                                               kHeight,
                                               nullptr,
                                               0,
                                               16,
                                               12,
                                               depth.data(),
                                               kGray16,
                                               gray.data(),
                                               kGray,
                                               4.0,
                                               0.5,
                                               30.0);
  // One call that posts two lines. Neither half has a depth image, and each has the first of its
  // two grey images but not the second.
  recorder_->recordMultiTrackFrameSet(kWidth,
                                      kHeight,
                                      features,
                                      1,
                                      nullptr,
                                      0,
                                      nullptr,
                                      nullptr,
                                      kGray16,
                                      gray.data(),
                                      nullptr,
                                      gray.data(),
                                      nullptr,
                                      kGray,
                                      5.0,
                                      1.0,
                                      30.0);
  const std::vector<std::string> lines = finish();
  testing::internal::GetCapturedStderr();
  std::vector<json> parsed;
  for (const std::string& line : lines) parsed.push_back(json::parse(line));
  // Five calls give seven lines: the third adds a dropped-frame line and the last posts two frame
  // sets. Only frame sets are numbered, so their numbers run from 0 to 5 across the seven lines.
  ASSERT_EQ(parsed.size(), 7u);

  // Full text again, because absent keys matter: the depth frame has its own "number" and an empty
  // feature list, and the colour frame has neither.
  EXPECT_EQ(lines[0],
            R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":48,"type":"depth",)"
            R"("width":64},{"aligned":false,"cameraInd":1,"colorFormat":"gray16",)"
            R"("depthScale":0.002,"features":[],"hasDepth":true,"height":24,"number":0,)"
            R"("type":"depth","width":32}],"number":0,"time":1.0})");
  EXPECT_EQ(parsed[1]["frames"][0]["type"], "depth");

  EXPECT_EQ(lines[2], R"({"droppedFrame":true,"time":3.0})");
  // With no depth and no grey images only camera 0 is listed. It reports hasDepth false and the
  // format "none", and still carries the features.
  const json& noDepth = parsed[3]["frames"];
  ASSERT_EQ(noDepth.size(), 1u);
  EXPECT_FALSE(noDepth[0]["hasDepth"].get<bool>());
  EXPECT_EQ(noDepth[0]["colorFormat"], "none");
  EXPECT_TRUE(noDepth[0]["aligned"].get<bool>());
  EXPECT_EQ(noDepth[0]["features"], json::parse(R"([{"id":3,"point":[10.0,20.0]}])"));
  EXPECT_TRUE(noDepth[0]["missingBitmap"].get<bool>());

  const json& depthCamera = parsed[4]["frames"];
  ASSERT_EQ(depthCamera.size(), 2u);
  EXPECT_EQ(depthCamera[0]["depthWidth"], 16);
  EXPECT_EQ(depthCamera[0]["depthHeight"], 12);
  EXPECT_EQ(depthCamera[0]["width"], kWidth);
  EXPECT_FALSE(depthCamera[0]["aligned"].get<bool>());
  // A null list of count 0 is written as [] by this kind of line, where a first mono feature line
  // writes null.
  EXPECT_EQ(depthCamera[0]["features"], json::array());
  EXPECT_EQ(depthCamera[1]["cameraInd"], 1);

  // Two lines of one moment, numbered in a row, cameras 0 to 2 and 3 to 5.
  EXPECT_EQ(parsed[5]["time"], 5.0);
  EXPECT_EQ(parsed[6]["time"], 5.0);
  EXPECT_EQ(parsed[5]["number"], 4);
  EXPECT_EQ(parsed[6]["number"], 5);
  std::vector<int> cameras;
  // The braces copy both parsed lines into a temporary list that lives until the loop ends, so the
  // reference stays valid.
  for (const json& line : {parsed[5], parsed[6]}) {
    for (const json& frame : line["frames"]) cameras.push_back(frame["cameraInd"].get<int>());
  }
  // The second line continues the camera indices of the first instead of starting again at 0,
  // which keeps the two halves apart.
  EXPECT_EQ(cameras, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(parsed[6]["frames"][2]["missingBitmap"].get<bool>());  // no colour image 5
  EXPECT_FALSE(parsed[6]["frames"][1].contains("missingBitmap"));
}

TEST_F(FrameRecordsTest, FrameSetsWriteDescriptorFilesAndMarkRefusedImages) {
  testing::internal::CaptureStderr();  // the refused images' warnings
  auto gray = image(1);
  auto small = image(1, kWidth / 2, kHeight / 2);
  auto depth = image(2);
  // The values are picked for the byte checks at the end: 0x1234 and 300 do not fit in one byte,
  // and -1 has all its bits set.
  const tracker::InputDescriptor firstCamera[] = {descriptor(0xa5, 1.0f, 0x1234, 300),
                                                  descriptor(0x5a, 2.0f, -1, 7),
                                                  descriptor(0x00, 3.0f, 0, 0)};
  const tracker::InputDescriptor secondCamera[] = {descriptor(0x11, 4.0f, 1, 1),
                                                   descriptor(0x22, 5.0f, 2, 2)};
  const tracker::InputDescriptorList firstList{firstCamera, 3};
  const tracker::InputDescriptorList secondList{secondCamera, 2};
  const quillmere::MonoFeature features[] = {{5, 1.5f, 2.5f}};

  tracker::InputFrame frames[4];
  // Camera 0 passes a feature as well as descriptors, and its expected entry has a descriptorPath
  // but no "features". The fourth value is -1 here and 0 in the other frames; the image is taken
  // in both cases.
  frames[0] = {gray.data(),
               kWidth,
               kHeight,
               -1,
               kGray,
               false,
               features,
               1,
               &firstList,
               tracker::kInputDescriptorListType};
  frames[1] = {gray.data(),
               kWidth,
               kHeight,
               0,
               kGray,
               false,
               nullptr,
               0,
               &secondList,
               tracker::kInputDescriptorListType};
  // A depth frame without descriptors: its features go into the line itself, with hasDepth and
  // aligned set and a depthScale of 1.0.
  frames[2] = {depth.data(), kWidth, kHeight, 0, kGray16, true, features, 1, nullptr, 0};
  // Without pixels the given size and RGB format are not written: the entry has only the format
  // "none" and the missingBitmap mark. No dropped-frame line results.
  frames[3] = {nullptr, kWidth, kHeight, 0, kRgb, false, nullptr, 0, nullptr, 0};
  // The 17 and the 18 passed with the sets do not appear in the lines, which use the recorder's
  // own numbers 0 and 1.
  recorder_->recordFrameSet({frames, 4, 1.0, 17}, 30.0);
  // Cameras 0 and 1 change size and format: their tracks refuse the images.
  frames[0].data = small.data();
  frames[0].width = kWidth / 2;
  frames[0].height = kHeight / 2;
  frames[1].colorFormat = kRgb;
  // Only three frames are passed, so camera 3 is gone from the second line: the list of cameras
  // does not carry over.
  recorder_->recordFrameSet({frames, 3, 2.0, 18}, 30.0);

  const std::vector<std::string> lines = finish();
  testing::internal::GetCapturedStderr();
  // Two refused images give two dropped-frame lines ahead of the frame set. Cameras 0 and 1 still
  // show their new size or format and name a second descriptor file, since descriptors are stored
  // even when the image is not. Camera 2 is unchanged, so its image is taken and carries no mark.
  const std::vector<std::string> expected = {
      R"({"frames":[{"cameraInd":0,"colorFormat":"gray","descriptorPath":"freak1/00000000.bin",)"
      R"("height":48,"width":64},{"cameraInd":1,"colorFormat":"gray",)"
      R"("descriptorPath":"freak2/00000000.bin","height":48,"width":64},{"aligned":true,)"
      R"("cameraInd":2,"colorFormat":"gray16","depthScale":1.0,"features":[{"id":5,)"
      R"("point":[1.5,2.5]}],"hasDepth":true,"height":48,"width":64},{"cameraInd":3,)"
      R"("colorFormat":"none","missingBitmap":true}],"number":0,"time":1.0})",
      R"({"droppedFrame":true,"time":2.0})",
      R"({"droppedFrame":true,"time":2.0})",
      R"({"frames":[{"cameraInd":0,"colorFormat":"gray","descriptorPath":"freak1/00000001.bin",)"
      R"("height":24,"missingBitmap":true,"width":32},{"cameraInd":1,"colorFormat":"rgb",)"
      R"("descriptorPath":"freak2/00000001.bin","height":48,"missingBitmap":true,"width":64},)"
      R"({"aligned":true,"cameraInd":2,"colorFormat":"gray16","depthScale":1.0,)"
      R"("features":[{"id":5,"point":[1.5,2.5]}],"hasDepth":true,"height":48,"width":64}],)"
      R"("number":1,"time":2.0})",
  };
  EXPECT_EQ(lines, expected);

  const std::string file = readFile(folder_ + "/freak1/00000000.bin");
  // Guards the fixed offsets below. A record is 78 bytes: the 64 descriptor bytes come first, x is
  // at 64, the attribute at 72, the low byte of the extra word at 76 and the scale byte at 77.
  ASSERT_EQ(file.size(), 3 * recorder::kDescriptorRecordSize);
  EXPECT_EQ(file.substr(0, 64), std::string(64, '\xa5'));
  float x, size;
  // Copied out bytewise, because a position inside a string need not be aligned for a float.
  std::memcpy(&x, &file[64], 4);
  std::memcpy(&size, &file[72], 4);
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(size, 2.5f);
  EXPECT_EQ(static_cast<std::uint8_t>(file[76]), 0x34);  // the extra word's lowest byte
  EXPECT_EQ(static_cast<std::uint8_t>(file[77]), 44);    // scale 300 cut to a byte
  // The second record starts at 78; its extra word is -1, whose lowest byte is 0xff.
  EXPECT_EQ(static_cast<std::uint8_t>(file[78 + 76]), 0xff);
  // Camera 1's second image was refused, yet both of its descriptors are in the file.
  EXPECT_EQ(readFile(folder_ + "/freak2/00000001.bin").size(), 2 * recorder::kDescriptorRecordSize);
}

// An encoder that dies: its images are refused from then on, each frame line says so, and the
// host survives the broken pipe.
TEST_F(FrameRecordsTest, MarksImagesOfAFailedEncoderTrackAsMissing) {
  // The recorder from SetUp() has to be gone before another one is created on the same folder.
  recorder_.reset();
  installFakeFfmpeg(true);
  parameters_.useBinaryRecorder = false;
  // Built again because the fake encoder and the changed setting have to be in place when the
  // recorder is created.
  recorder_ = recorder::Recorder::create(folder_, parameters_);
  const int width = 640;
  const int height = 480;  // more than a pipe buffer holds
  const std::vector<std::uint8_t> gray(width * height, 9);
  testing::internal::CaptureStderr();
  // The loop index is also the frame time, which lets the checks below match each line to its
  // image.
  for (int i = 0; i < 3; ++i) {
    recorder_->recordMonoFrame(width, height, gray.data(), nullptr, kGray, i, 30.0);
  }
  const std::vector<std::string> lines = finish();
  const std::string messages = testing::internal::GetCapturedStderr();
  // Three images are refused but the warning appears once, as the track remembers that its encoder
  // has failed.
  EXPECT_EQ(messages,
            "Quillmere WARN: ffmpeg stopped taking images for " + folder_ +
                "/data.mkv; the rest of this track is not recorded\n");
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    // The time is an int here and a floating-point number in the parsed line; nlohmann::json
    // compares numbers by value, so 1 equals 1.0.
    EXPECT_EQ(json::parse(lines[2 * i]), json({{"droppedFrame", true}, {"time", i}}));
    EXPECT_TRUE(json::parse(lines[2 * i + 1])["frames"][0]["missingBitmap"].get<bool>());
  }
}
