/*
 * Drives the image, feature, depth and frame-set inputs of a session and checks what comes out at
 * both ends: the recorded JSON lines and the frame sets that reach the odometry. The fixture
 * builds sessions on a scripted back end that logs those frame sets. A typical test adds its
 * input, feeds IMU samples over a span reaching past the frame times, lets the session end and
 * then compares the log with the recording. Input that cannot be used either throws with an exact
 * message or, for impossible numbers, is dropped with a warning.
 */
#include "api/internal_api.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "session_harness.hpp"
#include "support/temporary_directory.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmere::ColorFormat;
using quillmere::Vio;
using json = nlohmann::json;

// The size is also spelled out elsewhere: one expected message contains "64x-48", and the depth
// camera test expects a principal point of 32.0. Both sides must stay even, as some tests use
// images of half the size, 32 x 24.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A frame of the test size, every pixel the same bytes.
std::vector<std::uint8_t> image(int channels,
                                std::array<std::uint8_t, 4> pixel = {100, 100, 100, 255}) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(kWidth * kHeight * channels);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    // Takes the first `channels` bytes of `pixel`, so `channels` must be 1 to 4. For example,
    // image(3, {10, 20, 30, 0}) repeats 10, 20, 30 and drops the last byte.
    pixels.insert(pixels.end(), pixel.begin(), pixel.begin() + channels);
  }
  return pixels;
}

// Ties a session to the two places where its work can be seen: the folder "rec" and the shared
// log. Recording sessions of one test use the same folder, so a test reads the lines of one
// session before it builds the next one that records.
class FrameInputs : public testsupport::TemporaryDirectoryTest {
 protected:
  // A session over `cameras` calibrated cameras, processing inline, recording into "rec" unless
  // `record` is off.
  std::unique_ptr<api::InternalAPI> session(const std::string& yaml,
                                            int cameras = 2,
                                            bool recordingOnly = false,
                                            bool record = true) {
    // The caller's YAML is appended after the two fixed settings, so each piece has to consist of
    // whole lines. With `vioThread: false` the odometry runs inside the calls that feed it, which
    // lets tests read the log without waiting.
    return apitest::buildScripted(
        Vio::builder()
            .setCalibrationJSON(apitest::calibrationJson(cameras))
            .setConfigurationYAML("vioThread: false\nuseBinaryRecorder: true\n" + yaml)
            .setRecordingFolder(record ? path("rec") : "")
            .setRecordingOnly(recordingOnly),
        log_);
  }

  // The recorded frame lines.
  std::vector<json> recorded() const {
    // Keeps only the lines with a `frames` key, so IMU samples and other entries do not disturb
    // the counts. A half-written line would make json::parse throw, so end the session before
    // calling this.
    std::vector<json> lines;
    for (const std::string& line : apitest::readLines(path("rec/data.jsonl"))) {
      json value = json::parse(line);
      if (value.contains("frames")) lines.push_back(std::move(value));
    }
    return lines;
  }

  // Returns a copy of the list, so the frame sets can be inspected after the session that produced
  // them is gone.
  std::vector<std::shared_ptr<const tracker::FrameSet>> frameSets() const {
    return log_->read([](const apitest::BackEndLog& l) { return l.frameSets; });
  }

  // `session()` hands over whichever log is current. Tests that loop over cases put in a new one
  // before each session, so that frame sets of an earlier case are not counted again.
  std::shared_ptr<apitest::BackEndLog> log_ = std::make_shared<apitest::BackEndLog>();
};

// Each image input records one frame line and reaches the odometry as one frame set: on the
// prepared-image road with tracker images, on the frame-set road with pooled grey copies.
TEST_F(FrameInputs, ImageInputsRecordAndReachTheOdometry) {
  const std::vector<std::uint8_t> gray = image(1);
  const std::vector<std::uint8_t> rgb = image(3);
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(api::InternalAPI&)> input;
    size_t cameras;
    bool preparedImages;
    double focalLength;  // of camera 0's model
  };
  api::CameraParameters intrinsics;
  // 70 differs from the 50 of the calibration, so the focal length of the resulting model shows
  // which of the two sources was used.
  intrinsics.focalLengthX = intrinsics.focalLengthY = 70.0;
  const Case cases[] = {
      {"mono",
       "useStereo: false\n",
       [&](api::InternalAPI& vio) {
         vio.addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 5, 0.1);
       },
       1,
       true,
       50.0},
      {"mono with intrinsics",
       "useStereo: false\n",
       [&](api::InternalAPI& vio) {
         vio.addMonoFrameWithParameters(
             intrinsics, kWidth, kHeight, rgb.data(), ColorFormat::RGB, 5, 0.1);
       },
       1,
       true,
       70.0},
      {"stereo",
       "",
       [&](api::InternalAPI& vio) {
         vio.addStereoFrame(kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY, 5, 0.1);
       },
       2,
       true,
       50.0},
      {"mono, frame-set road",
       "useStereo: false\nuseLegacyTracker: false\n",
       [&](api::InternalAPI& vio) {
         vio.addMonoFrame(kWidth, kHeight, rgb.data(), ColorFormat::RGB, 5, 0.1);
       },
       1,
       false,
       50.0},
      {"stereo, frame-set road",
       "useLegacyTracker: false\n",
       [&](api::InternalAPI& vio) {
         vio.addStereoFrame(kWidth, kHeight, rgb.data(), rgb.data(), ColorFormat::RGB, 5, 0.1);
       },
       2,
       false,
       50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<apitest::BackEndLog>();
    {
      // The session lives only in this block: its end completes the recording that is parsed
      // below.
      const auto vio = session(c.yaml);
      c.input(*vio);
      apitest::feedImu(*vio, 0.0, 0.5);
    }
    const auto sets = frameSets();
    // An ASSERT, because the next line dereferences the first element; the other size checks that
    // come before indexing follow the same pattern.
    ASSERT_EQ(sets.size(), 1u);
    const tracker::FrameSet& frameSet = *sets[0];
    EXPECT_EQ(frameSet.number, 5);
    ASSERT_EQ(frameSet.frames.size(), c.cameras);
    for (size_t i = 0; i < c.cameras; ++i) {
      const tracker::Frame& frame = *frameSet.frames[i];
      ASSERT_NE(frame.camera, nullptr);
      EXPECT_EQ(frame.getFrameWidth(), kWidth);
      if (c.preparedImages) {
        EXPECT_NE(frameSet.images[i], nullptr);
      } else {
        ASSERT_NE(frame.bitmap, nullptr);
        EXPECT_EQ(frame.bitmap->getChannels(), 1);
        // The odometry may use the frame after the input call has returned, when the caller's
        // buffer need not exist any more, so the pixels must have been copied. Both frame-set
        // cases pass `rgb`, which makes it the one buffer to compare with.
        EXPECT_NE(frame.bitmap->getData(), rgb.data());
      }
    }
    EXPECT_EQ(frameSet.frames[0]->camera->getParameters().focalLengthX, c.focalLength);

    const std::vector<json> lines = recorded();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["time"].get<double>(), 0.1);
    EXPECT_EQ(lines[0]["frames"].size(), c.cameras);
  }
}

// With `skipFirstNFrames` N the first N - 1 frames of the session go no further than the
// recording; every frame input counts.
TEST_F(FrameInputs, SkipsTheFirstFramesOfTheSession) {
  const std::vector<std::uint8_t> gray = image(1);
  struct Case {
    unsigned skip;
    std::vector<int> processed;
  };
  // With 3, frames 1 and 2 are held back and processing starts at frame 3. 0 and 1 both skip
  // nothing, and 10 is more than the four inputs, so nothing is processed.
  const Case cases[] = {{0, {1, 2, 3, 4}}, {1, {1, 2, 3, 4}}, {3, {3, 4}}, {10, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    log_ = std::make_shared<apitest::BackEndLog>();
    {
      const auto vio =
          session("useStereo: false\nskipFirstNFrames: " + std::to_string(c.skip) + "\n");
      // Images and features take turns to show that they share one counter. If each kind were
      // counted on its own, neither would get to its third frame here, and a skip of 3 would leave
      // nothing to process.
      vio->addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 1, 0.1);
      vio->addMonoFeatures(kWidth, kHeight, nullptr, 0, 2, 0.2);
      vio->addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 3, 0.3);
      vio->addMonoFeatures(kWidth, kHeight, nullptr, 0, 4, 0.4);
      apitest::feedImu(*vio, 0.0, 0.8);
    }
    std::vector<int> processed;
    for (const auto& frameSet : frameSets()) processed.push_back(frameSet->number);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(recorded().size(), 4u);
  }
}

// Per-frame intrinsics rebuild camera 0 on the mono road; the output's cameras follow.
TEST_F(FrameInputs, MonoRoadRebuildsItsCameraEveryFrame) {
  const std::vector<std::uint8_t> gray = image(1);
  apitest::OutputQueue outputs;  // outlives the session, whose delivery thread fills it
  const auto vio = session("useStereo: false\n");
  outputs.attach(*vio);
  for (int i = 0; i < 2; ++i) {
    api::CameraParameters intrinsics;
    // Gives 40 for the first frame and 60 for the second. A camera kept from the first frame would
    // still report 40 in the checks of the second.
    intrinsics.focalLengthX = intrinsics.focalLengthY = 40.0 + 20.0 * i;
    vio->addMonoFrameWithParameters(
        intrinsics, kWidth, kHeight, gray.data(), ColorFormat::GRAY, i, 0.1 + 0.2 * i);
  }
  apitest::feedImu(*vio, 0.0, 0.8);
  const auto sets = frameSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->frames[0]->camera->getParameters().focalLengthX, 40.0);
  EXPECT_EQ(sets[1]->frames[0]->camera->getParameters().focalLengthX, 60.0);
  // The frame sets above are logged inline and can be read at once, but outputs arrive on the
  // delivery thread and have to be waited for.
  ASSERT_TRUE(outputs.waitFor(2));
  EXPECT_EQ(outputs.outputs()[1]->getCameraPose(0).camera->getIntrinsicMatrix()[0][0], 60.0);
}

// BGR colour copies come out in RGB order; grey copies use the RGB weights whatever the order.
// (The recorder takes no BGR, so these sessions do not record.)
TEST_F(FrameInputs, ColourAndGreyCopiesFollowTheirFormat) {
  // Three different byte values make the channel order visible: stored as RGB, this pixel must
  // read 30, 20, 10.
  const std::vector<std::uint8_t> bgr = image(3, {10, 20, 30, 0});
  {
    const auto vio = session("passthroughColorImages: true\n", 2, false, false);
    vio->addStereoFrame(kWidth, kHeight, bgr.data(), bgr.data(), ColorFormat::BGR, 1, 0.1);
    apitest::feedImu(*vio, 0.0, 0.5);
  }
  {
    const auto vio = session("useStereo: false\nuseLegacyTracker: false\n", 2, false, false);
    // A pure blue pixel separates the two ways of weighting: taking the bytes as BGR would give
    // 0.114 · 255, about 29, and not the 76 expected below.
    const std::vector<std::uint8_t> blueInBgr = image(3, {255, 0, 0, 0});
    vio->addMonoFrame(kWidth, kHeight, blueInBgr.data(), ColorFormat::BGR, 2, 0.1);
    apitest::feedImu(*vio, 0.0, 0.5);
  }
  // Both sessions wrote to the same log, so the stereo frame comes first and the mono frame
  // second.
  const auto sets = frameSets();
  ASSERT_EQ(sets.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::shared_ptr<util::Bitmap> color = sets[0]->images[i]->getColorBitmap();
    ASSERT_NE(color, nullptr);
    EXPECT_EQ(color->getChannels(), 3);
    EXPECT_EQ(color->asMat().at<cv::Vec3b>(5, 5), cv::Vec3b(30, 20, 10));
  }
  // 0.299 · 255: the first byte is taken as red.
  EXPECT_EQ(sets[1]->frames[0]->bitmap->asMat().at<std::uint8_t>(5, 5), 76);
}

// The configuration object carries over while the frames keep their layout, and is replaced
// when they change.
TEST_F(FrameInputs, ConfigurationChangesOnlyWithTheFrames) {
  const auto vio = session("useStereo: false\nuseLegacyTracker: false\n", 2, false, false);
  const std::vector<std::uint8_t> gray = image(1);
  vio->addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 1, 0.1);
  vio->addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 2, 0.3);
  // The full-size buffer can serve for the smaller frame: 32 x 24 needs 768 of its 3072 bytes.
  vio->addMonoFrame(kWidth / 2, kHeight / 2, gray.data(), ColorFormat::GRAY, 3, 0.5);
  apitest::feedImu(*vio, 0.0, 1.0);
  const auto sets = frameSets();
  ASSERT_EQ(sets.size(), 3u);
  // These compare pointers, so the first two frame sets must share one object; an equal copy would
  // not do.
  EXPECT_EQ(sets[0]->config, sets[1]->config);
  EXPECT_NE(sets[1]->config, sets[2]->config);
  EXPECT_EQ(sets[2]->config->cameras.at(0).width, kWidth / 2);
}

// What would be read out of bounds is refused before anything is recorded.
TEST_F(FrameInputs, RefusesBuffersItCannotRead) {
  const std::vector<std::uint8_t> gray = image(1);
  // The count of 3 is what makes this frame invalid. A null array with a count of 0 is a valid way
  // to pass no features, as other tests here do.
  const tracker::InputFrame noFeatures{nullptr, kWidth, kHeight, 0, 1, false, nullptr, 3};
  const tracker::InputFrameSet frameSetWithoutFeatures{&noFeatures, 1, 0.1, 1};
  const tracker::InputFrameSet emptyFrameSet{nullptr, 0, 0.1, 1};
  // `InputFrame` takes a pointer to non-const bytes, hence this mutable copy of the grey image.
  std::vector<std::uint8_t> pixels = gray;
  const tracker::InputFrame noFormat{pixels.data(), kWidth, kHeight, 0, 0};
  const tracker::InputFrameSet frameSetWithoutFormat{&noFormat, 1, 0.1, 1};
  struct Case {
    const char* name;
    std::function<void(api::InternalAPI&)> input;
    const char* message;
  };
  // Formats appear in the messages as numbers: GRAY16 as 7 and NONE as 0. Renumbering the enum
  // changes these texts, and the message about RGB as a depth format in the next test. Sizes are
  // reported with their sign, so a negative height must reach the check as it was passed and not
  // as a large unsigned value.
  const Case cases[] = {
      {"stereo without a right image",
       [&](api::InternalAPI& vio) {
         vio.addStereoFrame(kWidth, kHeight, gray.data(), nullptr, ColorFormat::GRAY, 1, 0.1);
       },
       "addStereoFrame: no right image (null pointer)"},
      {"16-bit colour format",
       [&](api::InternalAPI& vio) {
         vio.addStereoFrame(kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY16, 1, 0.1);
       },
       "addStereoFrame: colour format 7 is not an 8-bit image format; use GRAY, RGB, RGBA, BGR or "
       "BGRA"},
      {"no colour format",
       [&](api::InternalAPI& vio) {
         vio.addStereoFeaturesWithImages(
             kWidth, kHeight, nullptr, 0, gray.data(), gray.data(), ColorFormat::NONE, 1, 0.1);
       },
       "addStereoFeaturesWithImages: colour format 0 is not an 8-bit image format; use GRAY, "
       "RGB, RGBA, BGR or BGRA"},
      {"features announced without an array",
       [](api::InternalAPI& vio) { vio.addStereoFeatures(kWidth, kHeight, nullptr, 2, 1, 0.1); },
       "addStereoFeatures: 2 features announced but no feature array (null pointer)"},
      {"no frame set",
       [](api::InternalAPI& vio) { vio.addFrameSet(nullptr); },
       "addFrameSet: no frame set (null pointer)"},
      {"frame set without frames",
       [&](api::InternalAPI& vio) { vio.addFrameSet(&emptyFrameSet); },
       "addFrameSet: the frame set has no frames"},
      {"frame pixels without a colour format",
       [&](api::InternalAPI& vio) { vio.addFrameSet(&frameSetWithoutFormat); },
       "addFrameSet: frame 0 has colour format 0, which is not an image format; use GRAY, RGB, "
       "RGBA, BGR, BGRA or GRAY16"},
      {"frame features announced without an array",
       [&](api::InternalAPI& vio) { vio.addFrameSet(&frameSetWithoutFeatures); },
       "addFrameSet: frame 0 announces 3 features but has no feature array (null pointer)"},
      {"zero-size frame",
       [&](api::InternalAPI& vio) {
         vio.addMonoFrame(0, 0, gray.data(), ColorFormat::GRAY, 1, 0.1);
       },
       "addMonoFrame: the camera image is 0x0 pixels; each side must be 1 to 16384"},
      {"negative size",
       [&](api::InternalAPI& vio) { vio.addMonoFeatures(kWidth, -kHeight, nullptr, 0, 1, 0.1); },
       "addMonoFeatures: the frame image is 64x-48 pixels; each side must be 1 to 16384"},
      {"100000x100000 frame",
       [&](api::InternalAPI& vio) {
         // 100000 · 100000 is 10,000,000,000, too much for a 32-bit integer, so the limit on each
         // side has to be applied before the sides are multiplied.
         vio.addMonoFrame(100000, 100000, gray.data(), ColorFormat::GRAY, 1, 0.1);
       },
       "addMonoFrame: the camera image is 100000x100000 pixels; each side must be 1 to 16384"},
      {"depth frame without depth",
       [&](api::InternalAPI& vio) {
         vio.addFrameWithDepth(kWidth,
                               kHeight,
                               gray.data(),
                               nullptr,
                               ColorFormat::GRAY,
                               ColorFormat::GRAY16,
                               1,
                               0.1,
                               0.001);
       },
       "addFrameWithDepth: no depth image (null pointer)"},
  };
  {
    // All cases go through one session, so a refused input must also leave it able to answer the
    // next one with the right message.
    const auto vio = session("");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_THAT([&] { c.input(*vio); },
                  testing::ThrowsMessage<std::runtime_error>(testing::StrEq(c.message)));
    }
  }
  EXPECT_TRUE(recorded().empty());
}

// Inputs that contradict the configuration, or a depth image of no depth format, throw before
// anything is recorded.
TEST_F(FrameInputs, InputsThatContradictTheConfigurationThrow) {
  const std::vector<std::uint8_t> gray = image(1);
  const quillmere::StereoFeature stereoFeature{1, 10, 10, 8, 10};
  const char* const monoMessage = "Must set parameter `useStereo: False` if using monocular input.";
  const char* const stereoMessage = "Must set parameter `useStereo: True` if using stereo input.";
  struct Case {
    const char* name;
    bool stereo;
    std::function<void(api::InternalAPI&)> input;
    const char* message;
  };
  const Case cases[] = {
      {"mono frame",
       true,
       [&](api::InternalAPI& vio) {
         vio.addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 1, 0.1);
       },
       monoMessage},
      {"mono features",
       true,
       [](api::InternalAPI& vio) { vio.addMonoFeatures(kWidth, kHeight, nullptr, 0, 1, 0.1); },
       monoMessage},
      {"depth in a colour format",
       true,
       [&](api::InternalAPI& vio) {
         // Runs with `useStereo: true`, which depth input accepts, so the format is the only thing
         // left to refuse. That has to happen before the pixels are read, as `gray` holds one byte
         // per pixel where RGB would need three.
         vio.addMonoFeaturesWithDepth(kWidth,
                                      kHeight,
                                      nullptr,
                                      0,
                                      gray.data(),
                                      ColorFormat::RGB,
                                      nullptr,
                                      nullptr,
                                      ColorFormat::GRAY,
                                      1,
                                      0.1,
                                      0.001);
       },
       "Unsupported depth format 2"},
      {"stereo frame",
       false,
       [&](api::InternalAPI& vio) {
         vio.addStereoFrame(kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY, 1, 0.1);
       },
       stereoMessage},
      {"stereo features",
       false,
       [&](api::InternalAPI& vio) {
         vio.addStereoFeatures(kWidth, kHeight, &stereoFeature, 1, 1, 0.1);
       },
       stereoMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `useStereo` is fixed when the session is built, so each case needs its own.
    const auto vio = session(c.stereo ? "useStereo: true\n" : "useStereo: false\n");
    EXPECT_THAT([&] { c.input(*vio); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(c.message)));
  }
  EXPECT_TRUE(recorded().empty());
}

// Frames whose numbers no camera gives are recorded, then refused with a warning; the odometry
// sees only the good ones.
TEST_F(FrameInputs, FramesWithImpossibleNumbersAreRefusedWithAWarning) {
  const quillmere::MonoFeature good{1, 10.0f, 20.0f};
  const quillmere::MonoFeature notANumber{2, std::nanf(""), 20.0f};
  const std::vector<std::uint8_t> gray = image(1);
  // Capturing starts before the session is built and ends after it is gone, so warnings from its
  // whole life are caught. Every capture needs its matching GetCapturedStderr call.
  testing::internal::CaptureStderr();
  {
    const auto vio = session("useStereo: false\n", 1);
    vio->addMonoFeatures(kWidth, kHeight, &good, 1, 1, 0.3);
    vio->addMonoFeatures(kWidth, kHeight, &notANumber, 1, 2, 0.4);
    // Goes back in time: 0.2 comes after the accepted frame at 0.3, so frame 3 must not reach the
    // odometry.
    vio->addMonoFeatures(kWidth, kHeight, &good, 1, 3, 0.2);
    // Comparisons with NaN are false, so a test for `time < previous` alone would let this frame
    // through; the time itself has to be checked for being finite.
    vio->addMonoFeatures(kWidth, kHeight, &good, 1, 4, std::nan(""));
    // Accepted after three refusals in a row, which shows that a refused frame leaves nothing
    // behind that would block later ones.
    vio->addMonoFeatures(kWidth, kHeight, &good, 1, 5, 0.5);
    apitest::feedImu(*vio, 0.0, 1.0);
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("addMonoFeatures: skipping a frame with a non-finite feature position "
                          "at 0.400000 s"),
            std::string::npos)
      << warnings;
  std::vector<int> numbers;
  for (const auto& frameSet : frameSets()) numbers.push_back(frameSet->number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 5}));
  EXPECT_EQ(recorded().size(), 5u);
}

// A frame set records all its frames; processing takes only the first without `useStereo`,
// copies every image, and refuses depth frames, which a recording-only session records.
TEST_F(FrameInputs, FrameSetsAreCopiedAndDepthOnlyRecorded) {
  const std::vector<std::uint8_t> gray = image(1);
  const quillmere::MonoFeature feature{9, 3.0f, 4.0f};
  std::vector<tracker::InputFrame> frames(3);
  for (tracker::InputFrame& frame : frames) {
    // The cast is needed because `data` points to non-const bytes while the test image is const.
    frame.data = const_cast<std::uint8_t*>(gray.data());
    frame.width = kWidth;
    frame.height = kHeight;
    frame.colorFormat = static_cast<int>(ColorFormat::GRAY);
  }
  frames[0].features = &feature;
  frames[0].featureCount = 1;
  // Holds a pointer into `frames` and no copy, so the changes made to `frames[1]` further down
  // reach the later calls through this same object. `frames` must not be resized while it is in
  // use.
  const tracker::InputFrameSet input{frames.data(), frames.size(), 0.1, 8};
  {
    // One calibrated camera is enough for a set of three frames: only frame 0 is processed here,
    // so no model is needed for the other two.
    const auto vio = session("useStereo: false\n", 1);
    vio->addFrameSet(&input);
    apitest::feedImu(*vio, 0.0, 0.5);
  }
  const auto sets = frameSets();
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0]->frames.size(), 1u);
  EXPECT_EQ(sets[0]->number, 8);
  EXPECT_NE(sets[0]->frames[0]->bitmap->getData(), gray.data());
  ASSERT_EQ(sets[0]->frames[0]->features.size(), 1u);
  EXPECT_EQ(sets[0]->frames[0]->features[0].id, 9);
  std::vector<json> lines = recorded();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["frames"].size(), 3u);

  // The depth flag, the format and the buffer have to change together: a 16-bit image of 64 x 48
  // takes 6144 bytes, twice what the grey buffer holds.
  frames[1].isDepth = true;
  frames[1].colorFormat = static_cast<int>(ColorFormat::GRAY16);
  const std::vector<std::uint16_t> depth(kWidth * kHeight, 1000);
  frames[1].data = reinterpret_cast<std::uint8_t*>(const_cast<std::uint16_t*>(depth.data()));
  {
    const auto recorder = session("", 3, true);
    recorder->addFrameSet(&input);
  }
  // Read now, before the session below is built, since that one records into the same folder.
  lines = recorded();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["frames"].size(), 3u);
  // Calibrated for three cameras, so it is the depth frame that gets refused and not a missing
  // camera.
  const auto vio = session("", 3);
  try {
    vio->addFrameSet(&input);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Depth inputs to VIO are currently not supported with `addFrameSet()`. To "
                 "record, use `Vio::Builder::setRecordingOnly()`.");
  }
}

// The replay's frame sets keep sharing their grey bitmaps; colour ones become grey copies.
TEST_F(FrameInputs, FrameSetFromInputSharesGreyBitmaps) {
  tracker::FrameSet input;
  input.number = 4;
  input.time = 0.1;
  // Also creates the `Frame` objects, which the next lines dereference.
  input.resize(2);
  input.frames[0]->bitmap = util::Bitmap::createZeroed(kWidth, kHeight, ColorFormat::GRAY);
  input.frames[1]->bitmap = util::Bitmap::createZeroed(kWidth, kHeight, ColorFormat::RGB);
  {
    // Ended before the recording is read: its writer thread may still be writing a line.
    const auto vio = session("");
    vio->addFrameSetFromInput(input);
    apitest::feedImu(*vio, 0.0, 0.5);
  }
  const auto sets = frameSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]->number, 4);
  // The same bitmap object and not a copy, so whoever supplies a grey input must leave its pixels
  // alone while a session may still read them.
  EXPECT_EQ(sets[0]->frames[0]->bitmap, input.frames[0]->bitmap);
  EXPECT_NE(sets[0]->frames[1]->bitmap, input.frames[1]->bitmap);
  EXPECT_EQ(sets[0]->frames[1]->bitmap->getChannels(), 1);
  // Recording is switched on for this session, so the empty result shows that this input bypasses
  // the recorder.
  EXPECT_TRUE(recorded().empty());
}

// Feature inputs record their lines and reach the odometry as pre-tracked images; a depth image
// makes a second image only with `useStereo`.
TEST_F(FrameInputs, FeatureInputsRecordAndReachTheOdometry) {
  const std::vector<std::uint8_t> gray = image(1);
  // Depth has two bytes per pixel, but the inputs take plain byte pointers; the GRAY16 argument is
  // what tells them how to read the buffer.
  const std::vector<std::uint16_t> depthPixels(kWidth * kHeight, 1000);
  const auto* depth = reinterpret_cast<const std::uint8_t*>(depthPixels.data());
  const quillmere::MonoFeature mono[] = {{1, 10.0f, 12.0f}, {2, 20.0f, 22.0f}};
  const quillmere::StereoFeature stereo[] = {{1, 10.0f, 12.0f, 8.0f, 12.0f}};
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(api::InternalAPI&)> input;
    bool secondImage;
    size_t recordedFrames;  // the recorder's frame slots: depth and colour images, cameras
  };
  // The two plain depth cases differ only in `useStereo`: both record 3 frames, but only the
  // stereo one gives the odometry a second image. What is recorded thus does not depend on what is
  // processed.
  const Case cases[] = {
      {"mono features without any",
       "useStereo: false\n",
       [](api::InternalAPI& vio) { vio.addMonoFeatures(kWidth, kHeight, nullptr, 0, 1, 0.1); },
       false,
       1},
      {"mono features",
       "useStereo: false\n",
       [&](api::InternalAPI& vio) { vio.addMonoFeatures(kWidth, kHeight, mono, 2, 1, 0.1); },
       false,
       1},
      {"depth without stereo processing",
       "useStereo: false\n",
       [&](api::InternalAPI& vio) {
         vio.addMonoFeaturesWithDepth(kWidth,
                                      kHeight,
                                      mono,
                                      2,
                                      depth,
                                      ColorFormat::GRAY16,
                                      gray.data(),
                                      nullptr,
                                      ColorFormat::GRAY,
                                      1,
                                      0.1,
                                      0.001);
       },
       false,
       3},
      {"depth",
       "",
       [&](api::InternalAPI& vio) {
         vio.addMonoFeaturesWithDepth(kWidth,
                                      kHeight,
                                      mono,
                                      2,
                                      depth,
                                      ColorFormat::GRAY16,
                                      gray.data(),
                                      nullptr,
                                      ColorFormat::GRAY,
                                      1,
                                      0.1,
                                      0.001);
       },
       true,
       3},
      {"depth camera",
       "",
       [&](api::InternalAPI& vio) {
         vio.addMonoFeaturesWithDepthCamera(kWidth,
                                            kHeight,
                                            mono,
                                            2,
                                            kWidth,
                                            kHeight,
                                            depth,
                                            ColorFormat::GRAY16,
                                            nullptr,
                                            ColorFormat::GRAY,
                                            1,
                                            0.1,
                                            0.001);
       },
       true,
       2},
      {"stereo features",
       "",
       [&](api::InternalAPI& vio) { vio.addStereoFeatures(kWidth, kHeight, stereo, 1, 1, 0.1); },
       true,
       2},
      {"stereo features with images",
       "passthroughColorImages: true\n",
       [&](api::InternalAPI& vio) {
         vio.addStereoFeaturesWithImages(
             kWidth, kHeight, stereo, 1, gray.data(), gray.data(), ColorFormat::GRAY, 1, 0.1);
       },
       true,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<apitest::BackEndLog>();
    {
      const auto vio = session(c.yaml);
      c.input(*vio);
      apitest::feedImu(*vio, 0.0, 0.5);
    }
    const auto sets = frameSets();
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_NE(sets[0]->images[0], nullptr);
    EXPECT_TRUE(sets[0]->images[0]->isPretracked());
    // The second slot can be read in each case; without a second image it holds null.
    EXPECT_EQ(sets[0]->images[1] != nullptr, c.secondImage);
    const std::vector<json> lines = recorded();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["frames"].size(), c.recordedFrames);
  }
}

// An RGB-D frame makes camera 1 only for a depth camera of its own, at the depth image's size.
TEST_F(FrameInputs, DepthFramesBuildADepthCameraOnlyWhenNotAligned) {
  json calibration = json::parse(apitest::calibrationJson(2));
  // Without a principal point the model takes the centre of its image, which reveals the size
  // camera 1 was built for: 16 for the 32-pixel-wide depth image, 32 for the full frame.
  calibration["cameras"][1].erase("principalPointX");
  calibration["cameras"][1].erase("principalPointY");
  const std::vector<std::uint8_t> gray = image(1);
  // Evaluated from left to right: 64 / 2 · 48 / 2 = 768, the pixel count of a 32 x 24 image.
  const std::vector<std::uint16_t> depth(kWidth / 2 * kHeight / 2, 1000);
  const auto* depthBytes = reinterpret_cast<const std::uint8_t*>(depth.data());
  for (const bool aligned : {true, false}) {
    SCOPED_TRACE(aligned ? "resized depth" : "depth camera");
    log_ = std::make_shared<apitest::BackEndLog>();
    apitest::OutputQueue outputs;
    // Built directly and not through `session()`, which has no way to pass in the edited
    // calibration; nothing is recorded here.
    const auto vio = apitest::buildScripted(Vio::builder()
                                                .setCalibrationJSON(calibration.dump())
                                                .setConfigurationYAML("vioThread: false\n"),
                                            log_);
    outputs.attach(*vio);
    // The two methods have the same signature, so a member pointer can select one and the long
    // argument list is written only once. If their parameters ever differ, this no longer
    // compiles.
    const auto add = aligned ? &api::InternalAPI::addFrameWithResizedDepth
                             : &api::InternalAPI::addFrameWithDepthCamera;
    ((*vio).*add)(kWidth,
                  kHeight,
                  kWidth / 2,
                  kHeight / 2,
                  gray.data(),
                  depthBytes,
                  ColorFormat::GRAY,
                  ColorFormat::GRAY16,
                  1,
                  0.1,
                  0.001);
    apitest::feedImu(*vio, 0.0, 0.5);
    ASSERT_TRUE(outputs.waitFor(1));
    const auto output = outputs.outputs()[0];
    // Camera 0 still has its calibrated principal point, so x is 32 whichever kind of depth is
    // added.
    EXPECT_EQ(output->getCameraPose(0).camera->getIntrinsicMatrix()[0][2], 32.0);
    if (aligned) {
      EXPECT_THROW(output->getCameraPose(1), std::out_of_range);
    } else {
      EXPECT_EQ(output->getCameraPose(1).camera->getIntrinsicMatrix()[0][2], kWidth / 4.0);
    }
    const auto sets = frameSets();
    ASSERT_EQ(sets.size(), 1u);
    // The depth travels with image 0 in both cases and keeps its own 32 x 24 size; it is not
    // scaled up to the 64 x 48 of the colour frame.
    const std::shared_ptr<util::Bitmap> depthBitmap = sets[0]->images[0]->getSharedDepthBitmap();
    ASSERT_NE(depthBitmap, nullptr);
    EXPECT_EQ(depthBitmap->getWidth(), kWidth / 2);
    EXPECT_EQ(depthBitmap->getHeight(), kHeight / 2);
  }
}

}  // namespace
