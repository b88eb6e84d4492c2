/*
 * Checks how a builder's settings become a session: which parameter source wins, which settings
 * are refused and with what message, how calibrations are scaled, what is written to a recording
 * folder, and who owns the front end. The tests build over scripted back ends and read the result
 * from the log, which keeps each back end's parameter record and frame sets, or from the text of
 * the exception thrown by the build. Settings without a plain setter call are placed directly in
 * the builder's data before building.
 */
#include "api/builder_data.hpp"
#include "api/frontend.hpp"
#include "codegen/command_line_parameters.hpp"
#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"

#include "session_harness.hpp"
#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmere::Vio;

// A front end that finds nothing; counts its destruction.
class NullFrontend final : public quillmere::Frontend {
 public:
  // Neither pointer is owned. Both must refer to variables that outlive the front end, since its
  // destructor still writes the counter; `configured` may be null when the texts do not matter.
  explicit NullFrontend(int* destroyed, std::vector<std::string>* configured = nullptr)
      : destroyed_(destroyed), configured_(configured) {}
  ~NullFrontend() override { ++*destroyed_; }
  void configure(const std::string& yaml) override {
    // Every call is appended, so a text handed over twice shows up as two entries.
    if (configured_) configured_->push_back(yaml);
  }
  void detect(int, int, const std::uint8_t*, std::vector<cv::Point2f>& corners) override {
    // The vector belongs to the caller and may hold earlier corners; clearing it is what reports
    // that nothing was found.
    corners.clear();
  }
  void track(int,
             int,
             const std::uint8_t*,
             const std::uint8_t*,
             const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&,
             std::vector<bool>&,
             bool) override {}

 private:
  int* destroyed_;
  std::vector<std::string>* configured_;
};

// Builds with scripted back ends and returns the parameter record the odometry got.
odometry::Parameters builtParameters(Vio::Builder builder) {
  auto log = std::make_shared<apitest::BackEndLog>();
  // The returned session is dropped at once and so destroyed at the end of this statement. The
  // parameter record survives because the log shares its ownership.
  apitest::buildScripted(builder, log);
  // at(0) throws when no back end was made, which fails the test instead of reading past the end.
  // The record is copied out before the shared pointer goes away.
  return *log->read([](const apitest::BackEndLog& l) { return l.parameters.at(0); });
}

// A calibration whose model and output transform both differ from the defaults: a four-coefficient
// fisheye camera and an identity rotation with 0.5 along x, which a test can find again in element
// (0, 3).
std::string fisheyeCalibration() {
  nlohmann::json document = nlohmann::json::parse(apitest::calibrationJson(1));
  document["cameras"][0]["model"] = "kannala-brandt4";
  document["cameras"][0]["distortionCoefficients"] = {0.0, 0.0, 0.0, 0.0};
  document["imuToOutput"] = {{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  return document.dump();
}

// Each source overrides the ones before it: defaults, the configuration text, the calibration,
// the mapper adjustments.
TEST(BuildSession, LaterParameterSourcesWin) {
  const std::string calibration = apitest::calibrationJson(1);
  // Does nothing: the mapper case needs only the presence of a callback.
  const auto mapper = [](std::shared_ptr<const quillmere::mapping::MapperOutput>) {};
  struct Case {
    const char* name;
    std::function<Vio::Builder(Vio::Builder)> setup;
    std::function<void(const odometry::Parameters&)> check;
  };
  const Case cases[] = {
      {"defaults",
       [&](Vio::Builder b) { return b.setCalibrationJSON(calibration); },
       [](const odometry::Parameters& p) {
         // The values the later cases move away from: the queue size of 30 becomes 7 or 9 there,
         // and SLAM is switched on by the mapper.
         EXPECT_EQ(p.odometry.outputQueueSize, 30u);
         EXPECT_FALSE(p.slam.useSlam);
         EXPECT_TRUE(p.imuToOutput.isIdentity(0.0));
       }},
      {"YAML text",
       [&](Vio::Builder b) {
         return b.setCalibrationJSON(calibration).setConfigurationYAML("outputQueueSize: 7\n");
       },
       [](const odometry::Parameters& p) { EXPECT_EQ(p.odometry.outputQueueSize, 7u); }},
      {"JSON text",
       [&](Vio::Builder b) {
         // The value is written as a JSON string and is expected to arrive as the number 9.
         return b.setCalibrationJSON(calibration)
             .setConfigurationJSON(R"({"outputQueueSize": "9"})");
       },
       [](const odometry::Parameters& p) { EXPECT_EQ(p.odometry.outputQueueSize, 9u); }},
      {"calibration over configuration",
       [&](Vio::Builder b) {
         // The calibration is set first and still wins over the configuration, so precedence does
         // not follow the order of the setter calls.
         return b.setCalibrationJSON(fisheyeCalibration())
             .setConfigurationYAML("fisheyeCamera: false\n");
       },
       [](const odometry::Parameters& p) {
         EXPECT_TRUE(p.tracker.fisheyeCamera);
         EXPECT_EQ(p.imuToOutput(0, 3), 0.5);
       }},
      {"mapper over configuration",
       [&](Vio::Builder b) {
         // Both keys are given the opposite of what the mapper needs, so the check fails if the
         // adjustments are made before the text is applied.
         return b.setCalibrationJSON(calibration)
             .setConfigurationYAML("useSlam: false\nresetOnFailedTracking: true\n")
             .setMapperCallback(mapper);
       },
       [](const odometry::Parameters& p) {
         EXPECT_TRUE(p.slam.useSlam);
         EXPECT_TRUE(p.slam.passthroughColorImages);
         EXPECT_FALSE(p.odometry.resetOnFailedTracking);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(builtParameters(c.setup(Vio::builder())));
  }
}

TEST(BuildSession, RefusesWhatItCannotRunWithOnTheCallersThread) {
  const std::string calibration = apitest::calibrationJson(1);
  // Shared by all cases, though only the one with a front end can raise it. That is why it is
  // checked once, after the loop.
  int destroyed = 0;
  struct Case {
    const char* name;
    std::function<Vio::Builder(Vio::Builder)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"no calibration", [](Vio::Builder b) { return b; }, "no calibration JSON data"},
      {"no cameras",
       [](Vio::Builder b) { return b.setCalibrationJSON(R"({"cameras": []})"); },
       "No cameras defined in calibration file."},
      {"malformed calibration",
       [](Vio::Builder b) { return b.setCalibrationJSON("{\"cameras\": ["); },
       "Malformed calibration.json file."},
      {"camera without imuToCamera",
       [](Vio::Builder b) {
         // Several fields are absent from this camera; the message shows that the missing
         // transform is reported first.
         return b.setCalibrationJSON(R"({"cameras": [{"model": "pinhole"}]})");
       },
       "calibration.json: Field `imuToCamera` is missing for camera 0."},
      {"camera without model",
       [](Vio::Builder b) {
         nlohmann::json document = nlohmann::json::parse(apitest::calibrationJson(1));
         document["cameras"][0].erase("model");
         return b.setCalibrationJSON(document.dump());
       },
       "calibration.json: Field `model` missing for camera 0. Expected `pinhole`, "
       "`kannala-brandt4` or `brown-conrady`."},
      {"unknown lidar model",
       [](Vio::Builder b) {
         nlohmann::json document = nlohmann::json::parse(apitest::calibrationJson(1));
         // The outer braces make an array with one element and the inner pairs make that element
         // an object.
         document["lidars"] = {
             {{"model", "Lidar 9000"},
              {"imuToLidar", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}}};
         return b.setCalibrationJSON(document.dump());
       },
       "Unknown lidar model `Lidar 9000`."},
      {"no room for outputs",
       [&](Vio::Builder b) {
         return b.setCalibrationJSON(calibration).setConfigurationYAML("outputQueueSize: 0\n");
       },
       "outputQueueSize must be at least 1, got 0"},
      {"no room for mapper outputs",
       [&](Vio::Builder b) {
         // The JSON text takes the other route into the parameters, and the limit on queue sizes
         // must hold there too.
         return b.setCalibrationJSON(calibration)
             .setConfigurationJSON(R"({"mapperOutputQueueSize": "0"})");
       },
       "mapperOutputQueueSize must be at least 1, got 0"},
      {"both configuration texts",
       [&](Vio::Builder b) {
         return b.setCalibrationJSON(calibration)
             .setConfigurationYAML("maxTracks: 10\n")
             .setConfigurationJSON(R"({"maxTracks": "10"})");
       },
       "must have either calibration YAML or JSON"},
      // The YAML text is loaded and checked before the two texts are compared.
      {"unknown key in the YAML text of both",
       [&](Vio::Builder b) {
         return b.setCalibrationJSON(calibration)
             .setConfigurationYAML("noSuchKey: 1\n")
             .setConfigurationJSON(R"({"maxTracks": "10"})");
       },
       "invalid parameter(s): noSuchKey"},
      {"unknown key in the JSON text",
       [&](Vio::Builder b) {
         return b.setCalibrationJSON(calibration).setConfigurationJSON(R"({"noSuchKey": "1"})");
       },
       "invalid parameter(s): noSuchKey"},
      {"front end with a JSON text",
       [&](Vio::Builder b) {
         return b.setCalibrationJSON(calibration)
             .setConfigurationJSON(R"({"maxTracks": "10"})")
             .setFrontend(std::make_unique<NullFrontend>(&destroyed));
       },
       "must use YAML config with frontend"},
      {"scaled calibration without image widths",
       [](Vio::Builder b) {
         // Only the width is removed and the height stays, so one missing dimension is enough for
         // the refusal.
         nlohmann::json document = nlohmann::json::parse(apitest::calibrationJson(1));
         document["cameras"][0].erase("imageWidth");
         return b.setCalibrationJSONScaled(document.dump(), 640, 480);
       },
       "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
       "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": "
       "1920"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration. Whatever the builder or the failed build still holds is released by
    // the time the loop ends, which the count after it depends on.
    Vio::Builder builder = c.setup(Vio::builder());
    try {
      apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>());
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& error) {
      // Converted to a string because EXPECT_EQ on two C strings would compare their addresses.
      // The whole message has to match.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_EQ(destroyed, 1);  // the refused build does not leak the front end
}

// Camera n's scale shows in the focal length (50 in the calibration) of the model the frame
// inputs build for it.
TEST(BuildSession, ScalesEachCameraByTheWidthOfItsImages) {
  struct Case {
    const char* name;
    int scaledWidth;  // setCalibrationJSONScaled's, 0: setCalibrationJSON
    // One entry per camera, compared with the calibrated width of 64: 128 / 64 doubles the focal
    // length to 100. An entry of 0 falls back to the global scale, so with a scaled width of 32
    // camera 1 gets 50 * 32 / 64 = 25.
    std::vector<std::int32_t> cameraImageWidths;
    // One factor per camera; a negative one falls back to the global scale, or to none if there is
    // none. A valid factor replaces the global scale instead of multiplying it: 3.0 gives 50 * 3 =
    // 150 even with a scaled width of 32, not 75.
    std::vector<double> cameraScales;
    double expected0;
    double expected1;
  };
  const Case cases[] = {
      {"none", 0, {}, {}, 50.0, 50.0},
      {"global", 32, {}, {}, 25.0, 25.0},
      {"zero width scales nothing", -5, {}, {}, 50.0, 50.0},
      {"replay widths", 0, {64, 128}, {}, 50.0, 100.0},
      {"replay widths over the global scale", 32, {64, 0}, {}, 50.0, 25.0},
      {"replay scales", 0, {}, {2.0, -1.0}, 100.0, 50.0},
      {"negative scale falls back to the global one", 32, {}, {-1.0, 3.0}, 25.0, 150.0},
  };
  const std::vector<std::uint8_t> pixels(64 * 48, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vio::Builder builder = Vio::builder().setConfigurationYAML("vioThread: false\n");
    if (c.scaledWidth != 0) {
      // The height of 1 has no part in the expected values: the focal length along x follows the
      // widths alone.
      builder.setCalibrationJSONScaled(apitest::calibrationJson(2), c.scaledWidth, 1);
    } else {
      builder.setCalibrationJSON(apitest::calibrationJson(2));
    }
    // Written into the builder's own data, so this has to happen before the build below. Empty
    // lists leave every camera to the global scale.
    api::builderData(builder).cameraImageWidths = c.cameraImageWidths;
    api::builderData(builder).cameraScales = c.cameraScales;
    auto log = std::make_shared<apitest::BackEndLog>();
    const auto vio = apitest::buildScripted(builder, log);
    // The images are 64 x 48 in every case, so the expected differences can come only from the
    // settings.
    vio->addStereoFrame(64, 48, pixels.data(), pixels.data(), quillmere::ColorFormat::GRAY, 1, 0.1);
    apitest::feedImu(*vio, 0.0, 0.5);
    log->read([&](const apitest::BackEndLog& l) {
      // Inside a lambda an ASSERT leaves only the lambda, which is enough here because nothing
      // follows it in the iteration.
      ASSERT_EQ(l.frameSets.size(), 1u);
      const tracker::FrameSet& frameSet = *l.frameSets[0];
      ASSERT_EQ(frameSet.frames.size(), 2u);
      EXPECT_DOUBLE_EQ(frameSet.frames[0]->camera->getParameters().focalLengthX, c.expected0);
      EXPECT_DOUBLE_EQ(frameSet.frames[1]->camera->getParameters().focalLengthX, c.expected1);
    });
  }
}

class BuildSessionInFolder : public testsupport::TemporaryDirectoryTest {
 protected:
  BuildSessionInFolder() : TemporaryDirectoryTest(true) {}
};

// `../data/cmd.json` holds run options only; a parameter key there is refused.
TEST_F(BuildSessionInFolder, ReadsRunOptionsFromTheCommandFile) {
  std::filesystem::create_directories(path("data"));
  std::filesystem::create_directories(path("work"));
  // The command file is looked up relative to the working directory, so from `work` the path
  // `../data/cmd.json` leads to the file written below.
  std::filesystem::current_path(path("work"));
  const Vio::Builder builder = Vio::builder().setCalibrationJSON(apitest::calibrationJson(1));

  // The folder has no command file yet; its absence must not stop a build.
  EXPECT_NO_THROW(apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>()));
  writeFile(path("data/cmd.json"), R"({"recordingOnly": "true"})");
  EXPECT_NO_THROW(apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>()));
  // The same key is accepted in a configuration text, so the refusal comes from where it is
  // written and not from its name.
  writeFile(path("data/cmd.json"), R"({"maxTracks": "10"})");
  try {
    apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>());
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "invalid parameter(s): maxTracks");
  }
}

// With a holder the replay loaded, both configuration texts are accepted and only recorded, each
// followed by a line break, before the session starts its own `data.jsonl`.
TEST_F(BuildSessionInFolder, WritesTheTextsIntoTheRecordingFolder) {
  const std::string calibration = apitest::calibrationJson(1);
  Vio::Builder builder = Vio::builder()
                             .setCalibrationJSON(calibration)
                             .setConfigurationYAML("maxTracks: 10")
                             .setConfigurationJSON(R"({"maxTracks": "12"})")
                             .setRecordingFolder(path("rec"));
  auto holder = std::make_shared<CommandLineParameters>();
  // Differs from the 10 and 12 in the two texts, so the value the back end receives tells which
  // source was used.
  holder->tracker.maxTracks = 33;
  // Without this holder the build would refuse to take both texts together.
  api::builderData(builder).parameters = holder;
  auto log = std::make_shared<apitest::BackEndLog>();
  {
    const auto vio = apitest::buildScripted(builder, log);
    // Checked while the session is still alive: the three files are complete as soon as the build
    // returns.
    EXPECT_EQ(readFile(path("rec/calibration.json")), calibration + "\n");
    EXPECT_EQ(readFile(path("rec/vio_config.yaml")), "maxTracks: 10\n");
    EXPECT_EQ(readFile(path("rec/configuration.json")), "{\"maxTracks\": \"12\"}\n");
  }
  EXPECT_EQ(log->parameters.at(0)->tracker.maxTracks, 33);
  // Read once the session has ended. No samples were fed, so the version line is all there is.
  EXPECT_EQ(apitest::readLines(path("rec/data.jsonl")),
            std::vector<std::string>{"{\"version\":\"1.0.0\"}"});
}

// The front end moves into the first session; a second build from the same settings has none.
// The session refuses colour images for a front end (it works on grey ones).
TEST(BuildSession, SecondBuildHasNoFrontEnd) {
  // Declared ahead of the builder and the sessions because the front end writes to it when
  // destroyed.
  int destroyed = 0;
  const Vio::Builder builder = Vio::builder()
                                   .setCalibrationJSON(apitest::calibrationJson(1))
                                   .setConfigurationYAML("useStereo: false\n")
                                   .setFrontend(std::make_unique<NullFrontend>(&destroyed));
  const std::vector<std::uint8_t> pixels(64 * 48 * 3, 128);
  // One frame serves as a probe: a session with a front end throws on its colour format, a session
  // without one accepts it.
  const auto rgbFrame = [&](quillmere::Vio& vio) {
    vio.addMonoFrame(64, 48, pixels.data(), quillmere::ColorFormat::RGB, 1, 0.1);
  };
  {
    const auto first = apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>());
    try {
      rgbFrame(*first);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Frontend tracker requires single-channel images");
    }
    const auto second = apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>());
    // Accepted although the first session is still alive and refused the same frame, which shows
    // that the front end was neither shared nor copied.
    rgbFrame(*second);
    // The first session still owns the front end here; it goes when the scope closes, and the
    // count of 1 below shows a single destruction.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// The front end gets the YAML text once, also when the replay loaded the parameters itself, and
// nothing without one.
TEST(BuildSession, HandsTheYamlTextToTheFrontEnd) {
  struct Case {
    const char* name;
    std::string yaml;
    bool replayHolder;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"YAML text", "maxTracks: 10\n", false, {"maxTracks: 10\n"}},
      {"replay holder", "maxTracks: 11\n", true, {"maxTracks: 11\n"}},
      {"no text", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int destroyed = 0;
    // Filled through the pointer given to the front end, so it has to outlive both the builder and
    // the session.
    std::vector<std::string> configured;
    Vio::Builder builder =
        Vio::builder()
            .setCalibrationJSON(apitest::calibrationJson(1))
            .setConfigurationYAML(c.yaml)
            .setFrontend(std::make_unique<NullFrontend>(&destroyed, &configured));
    if (c.replayHolder) {
      // An already loaded holder must not keep the text from reaching the front end.
      api::builderData(builder).parameters = std::make_shared<CommandLineParameters>();
    }
    // The session is a temporary and ends with this statement. The count of 1 below, taken while
    // the builder still exists, shows that the front end had left the builder.
    apitest::buildScripted(builder, std::make_shared<apitest::BackEndLog>());
    EXPECT_EQ(configured, c.expected);
    EXPECT_EQ(destroyed, 1);
  }
}

// Using a builder after its settings were moved away ends the process instead of throwing. The
// suffix DeathTest in the suite name makes GoogleTest run this suite before the ordinary ones.
TEST(BuildSessionDeathTest, MovedFromBuilderIsABug) {
  Vio::Builder builder = Vio::builder();
  const Vio::Builder taken = std::move(builder);
  // The statement runs in a child process whose error output is matched. The pattern requires the
  // source file and some line number but leaves the number open, so edits to that file do not
  // break the test.
  EXPECT_DEATH(builder.setRecordingOnly(true), "^Quillmere ERROR: .*vio_builder\\.cpp:[0-9]+\n");
}

}  // namespace
