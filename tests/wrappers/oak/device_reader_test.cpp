/*
 * Checks how DeviceReader takes messages from a depthai device's queues and feeds them to the VIO.
 * The fixture's open() builds a Pipeline for a configuration, installs logging hooks, creates a
 * test device and a reader on it; tests then push messages into named streams and call pass() or
 * processFrames(). Calls to the VIO end up in log_, hook calls in hookLog_, and queue accesses in
 * the depthai module's own call list. These records outlive a second open(), so tests that reopen
 * have to clear them or count on. AutoExposureTest adds the way back, from a VIO exposure result
 * to the device's control queue.
 */
#include "wrappers/oak/src/device_reader.hpp"

#include "api/vio.hpp"
#include "replay/stub_session.hpp"

#include "stand_in.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using quillmere::ColorFormat;
using quillmere::daiPlugin::Configuration;
using quillmere::daiPlugin::DeviceCalibration;
using quillmere::daiPlugin::DeviceReader;
using quillmere::daiPlugin::Pipeline;
using replay_test::SessionCall;

// Width and height differ, and colour differs from mono, so that swapped or mixed-up sizes show.
constexpr int kMonoWidth = 8;
constexpr int kMonoHeight = 4;
constexpr int kColorWidth = 16;
constexpr int kColorHeight = 9;
// Unlike the 0.001 that readDeviceCalibration reports, so a test sees that the scale comes from
// the calibration handed to the reader.
constexpr double kDepthScale = 0.002;

// The order has to match the hooks[] array in open(), which pairs the two by index.
const char* const kHookNames[] = {
    "imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures"};

// Calls pass bare booleans, so the order matters: configuration(true, false, false, true) is
// stereo with grey images plus depth.
Configuration configuration(bool useStereo,
                            bool useFeatureTracker,
                            bool useColor = false,
                            bool useGrayDepth = false,
                            bool useSlam = false) {
  Configuration c;
  c.useStereo = useStereo;
  c.useFeatureTracker = useFeatureTracker;
  c.useColor = useColor;
  c.useGrayDepth = useGrayDepth;
  c.useSlam = useSlam;
  return c;
}

// A reader over the streams the plug-in's pipeline makes for a configuration, on the stand-in
// device, feeding a recording fake VIO. Images are 8 x 4 (colour 16 x 9).
class DeviceReaderTest : public testing::Test {
 protected:
  // May be called several times in one test; each call makes a new pipeline, device and reader,
  // while the VIO and hook logs carry on.
  void open(const Configuration& configuration) {
    const py::object daiPipeline = depthai_.attr("Pipeline")();
    pipeline_ = std::make_unique<Pipeline>(daiPipeline, configuration);
    Pipeline& pipeline = *pipeline_;
    // Pointers to the hook members themselves, so that the loop below assigns into the pipeline.
    // This has to happen before openReaderDevice receives the pipeline.
    py::object* hooks[] = {&pipeline.hooks.imu,
                           &pipeline.hooks.monoPrimary,
                           &pipeline.hooks.monoSecondary,
                           &pipeline.hooks.depth,
                           &pipeline.hooks.color,
                           &pipeline.hooks.trackedFeatures};
    for (std::size_t i = 0; i < std::size(hooks); ++i) {
      *hooks[i] = hookLog_.attr("hook")(kHookNames[i]);
    }
    device_ = depthai_.attr("Device")(daiPipeline);
    DeviceCalibration calibration;
    calibration.monoSize = {kMonoWidth, kMonoHeight};
    calibration.rgbSize = {kColorWidth, kColorHeight};
    calibration.depthScale = kDepthScale;
    reader_ = std::make_unique<DeviceReader>(pipeline.configuration,
                                             openReaderDevice(pipeline, device_, calibration));
    // Building the pipeline and device may leave entries of its own; after clearing, the list
    // holds just what happens from here on, which polls() relies on.
    depthai_.attr("calls").attr("clear")();
  }

  void push(const char* stream, const py::object& message) {
    // Tests use short stream names; the device knows them with the "quillmere_" prefix.
    device_.attr("push")(std::string("quillmere_") + stream, message);
  }

  // A frame of the camera size: grey, or RGB with useColor.
  py::object camera(const char* stream, int sequenceNumber, double time, int value = 1) const {
    // Reads the opened pipeline's configuration, so open() has to come first; before it pipeline_
    // is null.
    const bool color = pipeline_->configuration.useColor;
    return frame(stream,
                 sequenceNumber,
                 time,
                 color ? kColorWidth : kMonoWidth,
                 color ? kColorHeight : kMonoHeight,
                 color ? 3 : 1,
                 value);
  }

  py::object depth(int sequenceNumber, double time) const {
    // uint16 makes two bytes a pixel, the layout the reader accepts for depth.
    return frame("depth", sequenceNumber, time, kMonoWidth, kMonoHeight, 1, 300, "uint16");
  }

  py::object frame(const char* stream,
                   int sequenceNumber,
                   double time,
                   int width,
                   int height,
                   int channels = 1,
                   int value = 1,
                   const char* dtype = "uint8") const {
    // Exposure is fixed at 0.004 s here, so the time expected at the VIO is 0.002 s before the
    // timestamp: 2.0 becomes 1.998. The 800 is the sensitivity.
    return fixtures_.attr("frame")(
        sequenceNumber, time, width, height, channels, value, dtype, 0.004, 800, stream);
  }

  py::object features(int sequenceNumber, double time, int count) const {
    py::list list;
    // The values differ per feature, and their number is what the VIO log reports back as
    // `features`.
    for (int i = 0; i < count; ++i) list.append(py::make_tuple(i, 1.5 * i, 2.5 * i));
    return depthai_.attr("TrackedFeatures")(sequenceNumber, time, list);
  }

  std::vector<std::string> hookCalls() const {
    std::vector<std::string> names;
    for (const py::handle call : hookLog_.attr("calls")) {
      // The first element of a logged call is the hook's name. The result keeps the order of the
      // calls, which several tests check.
      names.push_back(py::str(py::reinterpret_borrow<py::tuple>(call)[0]));
    }
    return names;
  }

  std::vector<SessionCall> vioCalls() const { return log_->snapshot(); }

  // How often the reader asked the host queue of `stream` whether it holds a message.
  int polls(const std::string& stream) const {
    int count = 0;
    for (const py::handle call : depthai_.attr("calls")) {
      const auto fields = py::reinterpret_borrow<py::tuple>(call);
      // Each logged call begins with the queue's path and the operation; the comparison gives a
      // bool that is added as 0 or 1. Other operations on the same queue are not counted.
      count += py::str(fields[0]).cast<std::string>() == "quillmere_" + stream &&
               py::str(fields[1]).cast<std::string>() == "has";
    }
    return count;
  }

  py::module_ depthai_ = oak_test::standInDepthai();
  py::module_ fixtures_ = py::module_::import("oak_fixtures");
  py::object hookLog_ = fixtures_.attr("HookLog")();
  std::unique_ptr<Pipeline> pipeline_;
  py::object device_;
  std::unique_ptr<DeviceReader> reader_;
  // Has to be declared before vio_, which is constructed from it. The test keeps its own share in
  // order to look at the calls.
  std::shared_ptr<replay_test::SessionLog> log_ = std::make_shared<replay_test::SessionLog>();
  replay_test::StubSession vio_{log_};
};

// Each packet's accelerometer reading goes first; then the frames are polled exactly once.
TEST_F(DeviceReaderTest, ImuPacketsGoInOrderThenTheFramesArePolledOnce) {
  open(configuration(true, false));
  push("imu",
       fixtures_.attr("imu_message")(py::make_tuple(1.0, 0.5, -0.5),
                                     py::make_tuple(1.002, 0.25, -0.25),
                                     py::make_tuple(1.004, 0.125, -0.125)));
  // True means that the pass handled something.
  EXPECT_TRUE(reader_->pass(vio_));
  const std::vector<SessionCall> calls = vioCalls();
  ASSERT_EQ(calls.size(), 6u);
  const double times[] = {1.0, 1.002, 1.004};
  const double acc[] = {0.5, 0.25, 0.125};
  // Every packet gives two calls, so packet i sits at 2 * i (accelerometer) and 2 * i + 1
  // (gyroscope). The gyro values are the negated accelerometer ones, which makes an exchange of
  // the two visible.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[2 * i].name, "addAcc");
    EXPECT_EQ(calls[2 * i].time, times[i]);
    EXPECT_EQ(calls[2 * i].value, acc[i]);
    EXPECT_EQ(calls[2 * i + 1].name, "addGyro");
    EXPECT_EQ(calls[2 * i + 1].time, times[i]);
    EXPECT_EQ(calls[2 * i + 1].value, -acc[i]);
  }
  // Three IMU packets must not cause three looks at the frame queues.
  EXPECT_EQ(polls("primary"), 1);
  EXPECT_EQ(polls("secondary"), 1);
  // The hook sees the message once, not each packet in it.
  EXPECT_EQ(hookCalls(), std::vector<std::string>{"imu"});

  // Nothing left: the pass reports it, so that the loop sleeps.
  EXPECT_FALSE(reader_->pass(vio_));
}

TEST_F(DeviceReaderTest, FrameTimeIsTheMiddleOfTheExposureAndDepthTimeWins) {
  open(configuration(false, false));
  push("primary", camera("primary", 0, 10.0));  // exposure 0.004 s
  EXPECT_TRUE(reader_->processFrames(vio_));
  ASSERT_EQ(vioCalls().size(), 1u);
  // 10.0 - 0.004 / 2 = 9.998.
  EXPECT_DOUBLE_EQ(vioCalls()[0].time, 9.998);

  open(configuration(true, false, false, true));
  push("primary", camera("primary", 0, 11.0));
  // Shares sequence number 0 with the grey image but is stamped a second earlier and has another
  // exposure, so the result tells which of the two set the time: 10.0 - 0.002 / 2 = 9.999.
  push("depth", fixtures_.attr("frame")(0, 10.0, kMonoWidth, kMonoHeight, 1, 0, "uint16", 0.002));
  EXPECT_TRUE(reader_->processFrames(vio_));
  // Two, because the call from the first half is still in the log.
  ASSERT_EQ(vioCalls().size(), 2u);
  EXPECT_DOUBLE_EQ(vioCalls()[1].time, 9.999);
}

// One configuration per VIO input: which input, its sizes, formats and images, and which hooks
// saw which message first.
TEST_F(DeviceReaderTest, EachModeFeedsItsVioInput) {
  // Bits that say which streams get a message. kKeys stands for real key images on both script
  // streams; kKey for a real one on the primary alone, with a placeholder as its mono partner.
  enum Streams { kPrimary = 1, kSecondary = 2, kDepth = 4, kFeatures = 8, kKeys = 16, kKey = 32 };
  struct Case {
    const char* name;
    Configuration configuration;
    int streams;
    const char* input;
    int width;
    int height;
    ColorFormat format;  // of the camera images
    // Counts all images in the VIO call, depth included: grey plus depth is 2, features with depth
    // is 1, and two key images on top make 3.
    int images;
    std::size_t features;
    double depthScale;
    // In order of the calls: where depth is present its hook comes first, and the feature hook
    // comes last.
    std::vector<std::string> hooks;
  };
  const Case cases[] = {
      {"stereo, grey and depth",
       configuration(true, false, false, true),
       kPrimary | kDepth,
       "addFrameWithDepth",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::GRAY,
       2,
       0,
       kDepthScale,
       {"depth", "monoPrimary"}},
      {"stereo images",
       configuration(true, false),
       kPrimary | kSecondary,
       "addStereoFrame",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::GRAY,
       2,
       0,
       0,
       {"monoPrimary", "monoSecondary"}},
      {"mono image",
       configuration(false, false),
       kPrimary,
       "addMonoFrame",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::GRAY,
       1,
       0,
       0,
       {"monoPrimary"}},
      {"colour image",
       configuration(false, false, true),
       kPrimary,
       "addMonoFrame",
       kColorWidth,
       kColorHeight,
       ColorFormat::RGB,
       1,
       0,
       0,
       {"color"}},
      {"mono features",
       configuration(false, true),
       kPrimary | kFeatures,
       "addMonoFeatures",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::NONE,
       0,
       3,
       0,
       {"trackedFeatures"}},
      {"colour features with depth",
       configuration(true, true, true),
       kDepth | kFeatures,
       "addMonoFeaturesWithDepthCamera",
       kColorWidth,
       kColorHeight,
       ColorFormat::NONE,
       1,
       3,
       kDepthScale,
       {"depth", "trackedFeatures"}},
      {"colour features with depth and a key image",
       configuration(true, true, true, false, true),
       kDepth | kFeatures | kKey,
       "addMonoFeaturesWithDepthCamera",
       kColorWidth,
       kColorHeight,
       ColorFormat::RGB,
       2,
       3,
       kDepthScale,
       {"depth", "color", "trackedFeatures"}},
      {"stereo features with depth",
       configuration(true, true),
       kDepth | kFeatures,
       "addMonoFeaturesWithDepth",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::NONE,
       1,
       3,
       kDepthScale,
       {"depth", "trackedFeatures"}},
      {"stereo features with depth and key images",
       configuration(true, true, false, false, true),
       kDepth | kFeatures | kKeys,
       "addMonoFeaturesWithDepth",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::GRAY,
       3,
       3,
       kDepthScale,
       {"depth", "monoPrimary", "monoSecondary", "trackedFeatures"}},
      {"stereo features with depth and one key image",
       configuration(true, true, false, false, true),
       kDepth | kFeatures | kKey,
       "addMonoFeaturesWithDepth",
       kMonoWidth,
       kMonoHeight,
       ColorFormat::NONE,
       1,
       3,
       kDepthScale,
       {"depth", "monoPrimary", "monoSecondary", "trackedFeatures"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the records of the previous case have to go before the
    // checks for exactly one call.
    log_->calls.clear();
    hookLog_.attr("calls").attr("clear")();
    open(c.configuration);
    // The pixel values 11 and 22 tell the two cameras apart when the stereo input is checked
    // below.
    if (c.streams & kPrimary) push("primary", camera("primary", 7, 2.0, 11));
    if (c.streams & kSecondary) push("secondary", camera("secondary", 7, 2.0, 22));
    if (c.streams & kDepth) push("depth", depth(7, 2.0));
    if (c.streams & kFeatures) push("trackedFeatures", features(7, 2.0, 3));
    if (c.streams & (kKeys | kKey)) push("primaryScript", camera("primaryScript", 7, 2.0));
    if (c.streams & kKeys) push("secondaryScript", camera("secondaryScript", 7, 2.0));
    // Key images for stereo features count as a pair. With a placeholder as the secondary, neither
    // goes to the VIO (format NONE, just the depth image), although both hooks are still called.
    // Colour has no secondary script stream, and there a single key image is enough.
    if (c.streams & kKey && !c.configuration.useColor) {
      push("secondaryScript", fixtures_.attr("placeholder")(7, 2.0));
    }
    ASSERT_TRUE(reader_->processFrames(vio_));
    const std::vector<SessionCall> calls = vioCalls();
    ASSERT_EQ(calls.size(), 1u);
    const SessionCall& call = calls[0];
    EXPECT_EQ(call.name, c.input);
    EXPECT_EQ(call.width, c.width);
    EXPECT_EQ(call.height, c.height);
    EXPECT_EQ(call.format, c.format);
    EXPECT_EQ(call.images, c.images);
    EXPECT_EQ(call.features, c.features);
    EXPECT_EQ(call.value, c.depthScale);
    EXPECT_DOUBLE_EQ(call.time, 1.998);
    // The messages carry sequence number 7, so 0 shows that the reader numbers its frames itself,
    // starting anew with each reader.
    EXPECT_EQ(call.frameNumber, 0);
    if (c.input == std::string("addStereoFrame")) {
      // The left argument of the stereo input has to be the primary image, not the secondary one
      // with 22.
      EXPECT_EQ(call.firstPixel, 11);
    }
    EXPECT_EQ(hookCalls(), c.hooks);
  }
}

// A message whose size is not the one the VIO is told would be read out of bounds: the pass
// fails, naming the image, and nothing reaches the VIO.
TEST_F(DeviceReaderTest, RefusesImagesOfAnotherSize) {
  struct Case {
    const char* name;
    Configuration configuration;
    // The one stream that gets the malformed image; the others get good ones, so the error can
    // come from nowhere else.
    const char* wrongStream;
    int width;
    int height;
    const char* dtype;  // uint16 gives two bytes a pixel
    const char* label;
  };
  // Size and byte count are both checked. The 4 x 8 secondary image has the same 32 bytes as a
  // correct 8 x 4 one and is still refused, while the uint16 primary has the right size but twice
  // the bytes. In the metadata case the primary image itself is not sent to the VIO, yet its size
  // is checked.
  const Case cases[] = {
      {"primary height",
       configuration(true, false, false, true),
       "primary",
       8,
       5,
       "uint8",
       "primary stereo"},
      {"depth width", configuration(true, false, false, true), "depth", 9, 4, "uint16", "depth"},
      {"depth bytes", configuration(true, false, false, true), "depth", 8, 4, "uint8", "depth"},
      {"secondary", configuration(true, false), "secondary", 4, 8, "uint8", "secondary stereo"},
      {"primary bytes", configuration(true, false), "primary", 8, 4, "uint16", "primary stereo"},
      {"mono", configuration(false, false), "primary", 640, 400, "uint8", "primary mono"},
      {"mono metadata",
       configuration(false, true),
       "primary",
       8,
       3,
       "uint8",
       "primary mono (meta)"},
      {"primary key",
       configuration(true, true, false, false, true),
       "primaryScript",
       8,
       5,
       "uint8",
       "primary key"},
      {"secondary key bytes",
       configuration(true, true, false, false, true),
       "secondaryScript",
       8,
       4,
       "uint16",
       "secondary key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->calls.clear();
    open(c.configuration);
    const bool grayDepth = c.configuration.useGrayDepth;
    const bool tracker = c.configuration.useFeatureTracker;
    const auto stream = [&](const char* name, const py::object& good) {
      // Compared as std::string, because == on two const char* would compare addresses.
      if (name == std::string(c.wrongStream)) {
        push(name, frame(name, 3, 1.0, c.width, c.height, 1, 1, c.dtype));
      } else {
        push(name, good);
      }
    };
    // Stereo feature tracking works from features and depth, so no primary image is pushed; the
    // other modes need one.
    if (!tracker || !c.configuration.useStereo) stream("primary", camera("primary", 3, 1.0));
    // The secondary image is needed only for plain stereo; with grey depth the depth image takes
    // its place.
    if (!tracker && !grayDepth && c.configuration.useStereo) {
      stream("secondary", camera("secondary", 3, 1.0));
    }
    if (grayDepth || (tracker && c.configuration.useStereo)) stream("depth", depth(3, 1.0));
    // Features bypass the lambda because no case malforms them.
    if (tracker) push("trackedFeatures", features(3, 1.0, 2));
    if (c.configuration.useSlam) {
      stream("primaryScript", camera("primaryScript", 3, 1.0));
      stream("secondaryScript", camera("secondaryScript", 3, 1.0));
    }
    try {
      reader_->processFrames(vio_);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(
          error.what(),
          std::string("Quillmere SDK:  error: unexpected dimensions in ") + c.label + " image");
    }
    // One bad image holds back the whole frame, including its good images and features.
    EXPECT_TRUE(vioCalls().empty());
  }
}

// Monocular features cannot take key images; the script's empty placeholder is no key image.
TEST_F(DeviceReaderTest, MonoFeaturesRefuseKeyImagesButNotThePlaceholder) {
  open(configuration(false, true, false, false, true));
  push("primary", camera("primary", 1, 1.0));
  push("trackedFeatures", features(1, 1.0, 2));
  // SLAM is on in this configuration, so the script stream is read, but an empty placeholder lets
  // the frame through as plain features.
  push("primaryScript", fixtures_.attr("placeholder")(1, 1.0));
  EXPECT_TRUE(reader_->processFrames(vio_));
  ASSERT_EQ(vioCalls().size(), 1u);
  EXPECT_EQ(vioCalls()[0].name, "addMonoFeatures");

  push("primary", camera("primary", 2, 1.05));
  push("trackedFeatures", features(2, 1.05, 2));
  push("primaryScript", camera("primaryScript", 2, 1.05));
  try {
    reader_->processFrames(vio_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Quillmere SDK:  error: Mono SLAM not supported here");
  }
  // Still the one call from the first frame: the second was refused before it reached the VIO.
  EXPECT_EQ(vioCalls().size(), 1u);
}

TEST_F(DeviceReaderTest, WithoutCamerasOnlyTheImuIsRead) {
  Configuration c;
  c.disableCameras = true;
  open(c);
  // With an empty IMU queue the pass has to report that nothing was done, without asking for
  // camera queues.
  EXPECT_FALSE(reader_->pass(vio_));
  push("imu", fixtures_.attr("imu_message")(py::make_tuple(1.0, 0.5, -0.5)));
  EXPECT_TRUE(reader_->pass(vio_));
  // One packet, two calls: accelerometer and gyroscope.
  EXPECT_EQ(vioCalls().size(), 2u);
  for (const py::handle call : depthai_.attr("calls")) {
    const std::string path = py::str(py::reinterpret_borrow<py::tuple>(call)[0]);
    // The call list may also hold entries that are not streams, so only paths with the stream
    // prefix are checked.
    if (path.rfind("quillmere_", 0) == 0) {
      EXPECT_EQ(path, "quillmere_imu");
    }
  }
}

// Opens a mono reader with VIO auto exposure. Each frame that goes through it leaves its time,
// exposure and sensitivity in the reader's history; a later result is matched to that history by
// time, and the new settings are sent on the control queue.
class AutoExposureTest : public DeviceReaderTest {
 protected:
  void SetUp() override {
    Configuration c = configuration(false, false);
    c.useVioAutoExposure = true;
    open(c);
  }

  // A mono frame taken with these settings, stamped at the end of its exposure.
  void frameAt(int sequenceNumber, double timestamp, double exposure, int sensitivity) {
    push("primary",
         fixtures_.attr("frame")(sequenceNumber,
                                 timestamp,
                                 kMonoWidth,
                                 kMonoHeight,
                                 1,
                                 1,
                                 "uint8",
                                 exposure,
                                 sensitivity));
    // Processing the frame is what records its settings in the history.
    ASSERT_TRUE(reader_->processFrames(vio_));
  }

  // The frame times of the history, as the reader computed them: the VIO answers with these.
  std::vector<double> historyTimes() const {
    std::vector<double> times;
    for (const auto& entry : reader_->exposureHistory().entries()) times.push_back(entry.time);
    return times;
  }

  py::list sent() const {
    // Messages sent to the device's control input, oldest first.
    return device_.attr("inputQueues")[py::str("quillmere_control")][py::int_(0)].attr("sent");
  }

  // A result in which just the time varies. The limits leave room for the expected answer: 548
  // lies within 100 to 20000, and 1599 just below the highest gain of 1600.
  static quillmere::AutoExposureOutput result(double time) {
    quillmere::AutoExposureOutput output;
    output.change = 10;
    output.brightness = 100;
    output.minExposureTime = 100;
    output.maxExposureTime = 20000;
    output.minGain = 100;
    output.maxGain = 1600;
    output.time = time;
    return output;
  }
};

// The result for a frame is matched to that frame's settings, which it then uses up; older
// entries go, newer stay.
TEST_F(AutoExposureTest, SendsTheExposureForTheFrameMeasured) {
  // Timestamps mark the end of exposure and are chosen so that the middles come out round: 1.001 -
  // 0.001 = 1.0, 1.1255 - 0.0005 = 1.125 and 1.2515 - 0.0015 = 1.25.
  frameAt(0, 1.001, 0.002, 400);
  frameAt(1, 1.1255, 0.001, 800);
  frameAt(2, 1.2515, 0.003, 200);
  // Results are made from these computed times rather than from literals such as 1.125, as the
  // subtraction need not give exactly the literal.
  const std::vector<double> times = historyTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(times[0], 1.0, 1e-12);
  EXPECT_NEAR(times[1], 1.125, 1e-12);
  EXPECT_NEAR(times[2], 1.25, 1e-12);
  // The history stores whole microseconds: 0.001 s is 1000.
  EXPECT_EQ(reader_->exposureHistory().entries()[1].exposureMicroseconds, 1000u);
  EXPECT_EQ(reader_->exposureHistory().entries()[1].sensitivity, 800u);

  // Matching the middle frame removes it together with the older first one.
  reader_->onAutoExposure(result(times[1]));
  EXPECT_EQ(historyTimes(), std::vector<double>{times[2]});
  ASSERT_EQ(sent().size(), 1u);
  // The worked example of the exposure arithmetic: 1000 us at ISO 800 made 100 out of 110.
  EXPECT_TRUE(py::object(sent()[0].attr("exposure")).equal(py::make_tuple(548, 1599)));

  testing::internal::CaptureStderr();
  // 1.2 lies between the removed frame at 1.125 and the remaining one at 1.25 and matches neither.
  // The reader then warns, sends nothing and keeps the newer entry.
  reader_->onAutoExposure(result(1.2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere SDK: WARN: Could not get exposure time and gain for image with "
            "timestamp=1.200000\n");
  EXPECT_EQ(historyTimes(), std::vector<double>{times[2]});
  EXPECT_EQ(sent().size(), 1u);
}

// The VIO calls the hook inside a frame input: a failure there must not unwind through the
// engine, so the reader raises it once the input has returned.
TEST_F(AutoExposureTest, FailureToSendEndsThePassAfterTheFrameInput) {
  // A Python lambda cannot contain a raise statement, so the function is defined by exec and then
  // fetched from the globals.
  py::exec("def refuse(message):\n    raise ConnectionError('device gone')\n", py::globals());
  // Set on the queue instance, the function is not bound as a method, so it receives the message
  // alone.
  device_.attr("inputQueues")[py::str("quillmere_control")][py::int_(0)].attr("send") =
      py::globals()["refuse"];
  // As the VIO does: the result for the frame being input, from inside the input.
  log_->onFrame = [&] { reader_->onAutoExposure(result(historyTimes().back())); };
  try {
    frameAt(0, 1.001, 0.002, 400);
    ADD_FAILURE() << "no error";
  } catch (py::error_already_set& error) {
    // The Python error keeps its type although it was held back until the input had returned.
    EXPECT_TRUE(error.matches(PyExc_ConnectionError));
  }
  log_->onFrame = nullptr;
  // The frame input was logged once, so it was made and not repeated, and the error followed it.
  EXPECT_EQ(vioCalls().size(), 1u);
}

}  // namespace
