#include "api/builder_data.hpp"
#include "api/calibration.hpp"
#include "api/frontend.hpp"
#include "api/internal_api.hpp"
#include "codegen/command_line_parameters.hpp"
#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "recorder/recorder.hpp"
#include "slam/serialization/apriltag_json.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace quillmere {

Vio::Builder::Data::~Data() = default;

Vio::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

Vio::Builder Vio::builder() {
  return Builder(std::make_shared<api::BuilderData>());
}

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string& yaml) {
  api::builderData(*this).configurationYAML = yaml;
  return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string& json) {
  api::builderData(*this).configurationJSON = json;
  return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string& json) {
  api::builderData(*this).calibrationJSON = json;
  return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string& json,
                                                    int width,
                                                    int /* height: the scale comes from widths */) {
  api::BuilderData& data = api::builderData(*this);
  data.calibrationJSON = json;
  data.scaledImageWidth = width;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string& folder) {
  api::builderData(*this).recordingFolder = folder;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
  api::builderData(*this).recordingOnly = recordingOnly;
  return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
  api::builderData(*this).frontend = std::move(frontend);
  return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(
    const std::function<void(std::shared_ptr<const mapping::MapperOutput>)>& callback) {
  api::builderData(*this).mapperCallback = callback;
  return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(
    const std::function<void(const AutoExposureOutput&)>& callback) {
  api::builderData(*this).autoExposureCallback = callback;
  return *this;
}

}  // namespace quillmere

namespace api {

namespace {

// The scale of camera `index`'s images relative to its calibration.
double cameraScale(const BuilderData& data,
                   const CameraCalibration& calibration,
                   std::size_t index,
                   double globalScale) {
  if (index < data.cameraImageWidths.size() && calibration.imageWidth > 0 &&
      data.cameraImageWidths[index] > 0) {
    // Equal widths give exactly 1, not a quotient that rounding might move.
    if (data.cameraImageWidths[index] == calibration.imageWidth) return 1.0;
    return static_cast<double>(data.cameraImageWidths[index]) / calibration.imageWidth;
  }
  if (index < data.cameraScales.size() && data.cameraScales[index] >= 0.0) {
    return data.cameraScales[index];
  }
  return globalScale >= 0.0 ? globalScale : 1.0;
}

// Settings that only take effect with another one are refused without it, naming both, rather
// than ignored.
void refuseSettingsMissingWhatTheyNeed(const odometry::Parameters& parameters) {
  const odometry::SlamParameters& slam = parameters.slam;
  struct Need {
    const char* key;
    bool set;
    const char* needed;
    bool present;
  };
  const Need needs[] = {
      {"mapSavePath", !slam.mapSavePath.empty(), "useSlam", slam.useSlam},
      {"mapLoadPath", !slam.mapLoadPath.empty(), "useSlam", slam.useSlam},
      {"mapPosesPath", !slam.mapPosesPath.empty(), "useSlam", slam.useSlam},
      {"recEnabled", slam.recEnabled, "useSlam", slam.useSlam},
      {"recMeshSavePath", !slam.recMeshSavePath.empty(), "useSlam", slam.useSlam},
      {"recMeshSavePath", !slam.recMeshSavePath.empty(), "recEnabled", slam.recEnabled},
      {"aprilTagEnabled", slam.aprilTagEnabled, "useSlam", slam.useSlam},
      {"aprilTagPath", !slam.aprilTagPath.empty(), "aprilTagEnabled", slam.aprilTagEnabled},
  };
  for (const Need& need : needs) {
    if (need.set && !need.present) {
      throw std::runtime_error(util::format("%s requires: -%s", need.key, need.needed));
    }
  }
  // Key frames get point clouds from lidar scans or from depth, which only stereo processing
  // (a stereo pair, or a depth image beside the image) makes: without either the mesh is empty.
  if (slam.recEnabled && !parameters.tracker.useStereo && !parameters.odometry.useLidar) {
    throw std::runtime_error(
        "recEnabled requires depth: -useStereo (stereo or depth frames) or -useLidar");
  }
}

// The replay's videos of another width than the calibrated one before its own resizing: their
// intrinsics are scaled, which is right only when `imageWidth` is.
void warnAboutOtherVideoWidth(const BuilderData& data,
                              const CameraCalibration& calibration,
                              std::size_t index) {
  if (index >= data.cameraImageWidths.size() || data.cameraImageWidths[index] < 1 ||
      calibration.imageWidth < 1) {
    return;
  }
  const double resize = index < data.cameraScales.size() && data.cameraScales[index] > 0.0
                            ? data.cameraScales[index]
                            : 1.0;
  const long decodedWidth = std::lround(data.cameraImageWidths[index] / resize);
  if (decodedWidth == calibration.imageWidth) return;
  std::fprintf(stderr,
               "Quillmere SDK: WARN: camera %zu is calibrated for images %d pixels wide "
               "(`imageWidth`), its video's are %ld: its intrinsics are scaled by %g\n",
               index,
               calibration.imageWidth,
               decodedWidth,
               static_cast<double>(decodedWidth) / calibration.imageWidth);
}

}  // namespace

void loadConfiguration(odometry::Parameters& parameters,
                       const std::string& text,
                       ConfigurationFormat format) {
  try {
    ParameterStore store;
    std::istringstream stream(text);
    if (format == ConfigurationFormat::YAML) {
      store.loadYaml(stream);
    } else {
      store.loadJson(stream);
    }
    odometry::loadParameters(parameters, store);
    store.checkUnused();
  } catch (const std::logic_error& error) {
    // The store reports a bad value as a logic error; to the caller it is a runtime error like
    // every other configuration mistake.
    throw std::runtime_error(error.what());
  }
}

BuilderData::BuilderData() = default;
BuilderData::~BuilderData() = default;

BuilderData& builderData(const quillmere::Vio::Builder& builder) {
  QUILLMERE_CHECK(builder.getData());
  return static_cast<BuilderData&>(*builder.getData());
}

// Parameter sources, later wins: the record's defaults; the run options of `../data/cmd.json`;
// the configuration YAML or else JSON text; what the calibration sets (`imuToOutput`,
// `imuToGnss`, the lidars, `fisheyeCamera`); the adjustments for a mapper callback. A holder the
// replay loaded replaces the first three.
std::unique_ptr<quillmere::Vio> buildSession(BuilderData& data,
                                             odometry::VioPipeline::BackEndFactory backEndFactory) {
  return buildSession(data, [backEndFactory = std::move(backEndFactory)](OutputProcessor&) {
    return backEndFactory;
  });
}

std::unique_ptr<quillmere::Vio> buildSession(
    BuilderData& data,
    std::function<odometry::VioPipeline::BackEndFactory(OutputProcessor&)> backEndFactory) {
  const std::string yaml = data.configurationYAML;
  const std::string json = data.configurationJSON;
  std::unique_ptr<quillmere::Frontend> frontend = std::move(data.frontend);

  std::shared_ptr<CommandLineParameters> holder = data.parameters;
  if (!holder) {
    holder = std::make_shared<CommandLineParameters>();
    loadCommandFile(holder->runOptions);
    if (!yaml.empty()) {
      loadConfiguration(*holder, yaml, ConfigurationFormat::YAML);
      if (!json.empty()) {
        throw std::runtime_error("must have either calibration YAML or JSON");
      }
    } else if (!json.empty()) {
      loadConfiguration(*holder, json, ConfigurationFormat::JSON);
    }
  }

  if (frontend) {
    if (!yaml.empty()) {
      frontend->configure(yaml);
    } else if (!json.empty()) {
      throw std::runtime_error("must use YAML config with frontend");
    }
  }

  const std::string calibration = data.calibrationJSON;
  if (calibration.empty()) {
    throw std::runtime_error("no calibration JSON data");
  }
  {
    std::istringstream stream(calibration);
    parseCalibrationJson(holder->cameras, *holder, holder->tracker, stream);
  }
  if (holder->cameras.empty()) {
    throw std::runtime_error("No cameras defined in calibration file.");
  }
  auto parameters = std::make_shared<odometry::Parameters>(*holder);

  double globalScale = -1.0;
  if (data.scaledImageWidth >= 1) {
    const int calibratedWidth = holder->cameras.front().imageWidth;
    if (calibratedWidth < 1) {
      throw std::runtime_error(
          "setCalibrationJSONScaled() requires image dimensions to be specified in the "
          "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
          "\"imageWidth\": 1920");
    }
    globalScale = static_cast<double>(data.scaledImageWidth) / calibratedWidth;
  }

  InternalAPI::DebugParameters record;
  record.cameraImageScales.resize(holder->cameras.size(), 1.0);
  for (std::size_t i = 0; i < holder->cameras.size(); ++i) {
    record.cameraImageScales[i] = cameraScale(data, holder->cameras[i], i, globalScale);
    warnAboutOtherVideoWidth(data, holder->cameras[i], i);
  }

  record.recordingOnly = data.recordingOnly;
  record.recordingFolder = data.recordingFolder;
  if (!record.recordingFolder.empty()) {
    // The texts go into the folder before the session exists; the session's own recorder then
    // starts `data.jsonl` afresh.
    const std::unique_ptr<recorder::Recorder> recorder =
        recorder::Recorder::create(record.recordingFolder, parameters->odometry);
    recorder->writeCalibration(calibration);
    if (!yaml.empty()) recorder->writeVioConfigYaml(yaml);
    if (!json.empty()) recorder->writeConfigurationJson(json);
  }

  record.mapperCallback = data.mapperCallback;
  if (record.mapperCallback) {
    // The mapper needs the map, and the map the colour images; a reset would throw the map away.
    parameters->slam.useSlam = true;
    parameters->slam.passthroughColorImages = true;
    parameters->odometry.resetOnFailedTracking = false;
  }
  refuseSettingsMissingWhatTheyNeed(*parameters);
  // The AprilTag description file is the caller's input: a bad one fails the build, not the
  // first key frame.
  slam::loadAprilTagDescriptions(parameters->slam, parameters->slam);
  const bool waitsForLocalisation =
      parameters->slam.useSlam && !parameters->slam.mapLoadPath.empty() && !data.recordingOnly;
  const std::string mapLoadPath = parameters->slam.mapLoadPath;
  record.autoExposureCallback = data.autoExposureCallback;
  record.parameters = std::move(parameters);
  record.backEndFactory = std::move(backEndFactory);
  std::unique_ptr<quillmere::Vio> session =
      createInternalAPI(record, std::move(frontend), holder->cameras);
  if (waitsForLocalisation) {
    // The SLAM part says when it has localised.
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: outputs wait until the session has localised in the map of "
                 "mapLoadPath (%s); before that they are held back, or INIT with "
                 "outputBeforeInit\n",
                 mapLoadPath.c_str());
  }
  return session;
}

}  // namespace api
