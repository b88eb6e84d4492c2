#include "replay/replay_setup.hpp"

#include "api/builder_data.hpp"
#include "api/json_number.hpp"
#include "codegen/command_line_parameters.hpp"
#include "replay/descriptor_files.hpp"
#include "replay/image_filters.hpp"
#include "replay/input_chain.hpp"
#include "replay/replay_builder_data.hpp"
#include "replay/sample_filters.hpp"
#include "replay/video_input.hpp"
#include "util/file_system.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

namespace replay {

namespace {

constexpr int kSuccessiveIntensities = 0;
constexpr int kStereoIntensities = 1;
constexpr int kMaxVerbosity = 3;
// More than any camera's frame rate over any target rate.
constexpr double kMaxSubsampling = 1e4;

// `list` entry `index`, or entry 0 when it is shorter; none (-1) when it is empty.
int entryFor(const std::vector<int>& list, int index) {
  if (list.empty()) return -1;
  return static_cast<size_t>(index) < list.size() ? list[index] : list[0];
}

quillmere::Matrix4 identity4() {
  quillmere::Matrix4 matrix{};
  for (int i = 0; i < 4; ++i) matrix[i][i] = 1.0;
  return matrix;
}

// A number of the calibration's "auxiliary" object, named in the error when it is missing or of
// another type.
double auxiliaryNumber(const nlohmann::json& auxiliary, const char* key) {
  const auto found = auxiliary.find(key);
  if (found == auxiliary.end() || !found->is_number()) {
    throw std::runtime_error(
        util::format("calibration.json: the auxiliary camera needs the number `%s`", key));
  }
  return found->get<double>();
}

// An image side of the "auxiliary" object: a positive whole number of pixels.
int auxiliarySide(const nlohmann::json& auxiliary, const char* key) {
  const double side = auxiliaryNumber(auxiliary, key);
  int pixels = 0;
  if (!api::jsonNumber(auxiliary.at(key), pixels) || pixels <= 0 || pixels != side) {
    throw std::runtime_error(util::format(
        "calibration.json: `%s` of the auxiliary camera must be a positive whole number of "
        "pixels, not %g",
        key,
        side));
  }
  return pixels;
}

// Images smaller than the tracker's windows give no tracks, and so no outputs, without a word:
// the corner refinement needs 2 * subPixWindowSize + 5 pixels a side, the optical flow
// pyrLKWindowSize.
void refuseUntrackableSize(const odometry::TrackerParameters& tracker,
                           const char* key,
                           int camera,
                           const CameraImageSize& size) {
  const bool refined = tracker.subPixMaxIter > 0;
  const int smallest = refined ? 2 * tracker.subPixWindowSize + 5 : tracker.pyrLKWindowSize;
  if (size.outputWidth >= smallest && size.outputHeight >= smallest) return;
  throw std::runtime_error(util::format(
      "%s makes camera %d's %dx%d images %dx%d pixels; the tracker needs at least %d pixels a "
      "side (%s)",
      key,
      camera,
      size.sourceWidth,
      size.sourceHeight,
      size.outputWidth,
      size.outputHeight,
      smallest,
      refined ? "2 * subPixWindowSize + 5" : "pyrLKWindowSize"));
}

}  // namespace

void loadReplayParameters(ReplayBuilderData& data, CommandLineParameters& parameters) {
  api::BuilderData& session = api::builderData(data.vioBuilder);
  if (data.targetFps > 0) parameters.tracker.targetFps = data.targetFps;
  if (!data.targetFrameWidth.empty()) parameters.tracker.targetFrameWidth = data.targetFrameWidth;

  std::string path;
  if (!data.customParametersPath.empty()) {
    if (!util::fileExists(data.customParametersPath)) {
      throw std::runtime_error(
          util::format("Custom parameters not found at %s.", data.customParametersPath.c_str()));
    }
    path = data.customParametersPath;
  } else {
    path = util::findFileUpwards(util::joinPath(data.dataFolder, "vio_config.yaml"), 1);
  }
  // The builder's text stands later, so that its keys win over the file's.
  std::string text = path.empty() ? "" : util::readFile(path);
  if (!session.configurationYAML.empty()) text += "\n" + session.configurationYAML;
  session.configurationYAML = text;
  api::loadConfiguration(parameters, text, api::ConfigurationFormat::YAML);
  // Every input is processed on the worker that feeds it, and no output is dropped, unless the
  // configuration JSON or the argument words say otherwise.
  parameters.odometry.vioThread = false;
  parameters.odometry.discardOutputsWhenFull = false;
  if (!session.configurationJSON.empty()) {
    api::loadConfiguration(parameters, session.configurationJSON, api::ConfigurationFormat::JSON);
  }
  if (data.argumentCount > 0) parameters.parseCommandLine(data.argumentCount, data.arguments);

  const RunOptions& options = parameters.runOptions;
  parameters.tracker.saveOpticalFlow = options.displayOpticalFlow;
  parameters.tracker.saveStereoEpipolar = options.displayStereoEpipolarCurves;
  parameters.tracker.saveFeatureDetectorMask = options.displayFeatureDetectionMask;
  if (options.logLevel >= 2) parameters.verbosity = std::min(options.logLevel, kMaxVerbosity);
  // Below 1 the data would repeat until the replay is closed, and runReplay would never return.
  if (parameters.odometry.repeatInput < 1) {
    throw std::runtime_error(util::format("repeatInput must be at least 1, got %d",
                                          static_cast<int>(parameters.odometry.repeatInput)));
  }
}

std::unique_ptr<VideoInputSet> openVideoInputs(const ReplayBuilderData& data,
                                               const CommandLineParameters& parameters,
                                               odometry::InputI& input,
                                               std::vector<int>& cameraIndices) {
  const odometry::TrackerParameters& tracker = parameters.tracker;
  auto videoInputs = std::make_unique<VideoInputSet>();
  const int count = input.getVideoCount();
  cameraIndices.clear();
  for (int camera = 0; camera < (tracker.useStereo ? count : std::min(count, 1)); ++camera) {
    cameraIndices.push_back(camera);
  }
  // Opening a video waits for several ffprobe runs; the cameras open side by side. The futures
  // are read in camera order, and an error of one is thrown once the others have finished.
  std::vector<std::future<std::unique_ptr<VideoInput>>> opening;
  // Frames recorded grey are decoded to grey: a colour conversion would only spread the same
  // values over three channels, at three times the bytes.
  const std::map<int, quillmere::ColorFormat> recorded = input.recordedColorFormats();
  for (int camera : cameraIndices) {
    VideoInputOptions options;
    options.path = input.getVideoPath(camera, &options.isImageFolder);
    const auto format = recorded.find(camera);
    options.convertToGray =
        tracker.convertVideoToGray ||
        (format != recorded.end() && format->second == quillmere::ColorFormat::GRAY);
    options.useReaderThread = tracker.videoReaderThreads;
    options.allowFfmpeg = data.ffmpeg;
    options.vf = tracker.vf;
    options.preload = parameters.odometry.preloadVideo;
    opening.push_back(std::async(std::launch::async, createVideoInput, options));
  }
  for (size_t k = 0; k < cameraIndices.size(); ++k) {
    videoInputs->videoInputs[cameraIndices[k]] = opening[k].get();
    videoInputs->imageSizes[cameraIndices[k]] = CameraImageSize();
  }

  const auto firstVideo = videoInputs->videoInputs.find(0);
  if (firstVideo != videoInputs->videoInputs.end()) {
    double fps = 0;
    const bool ok = input.scanFrames(&fps) || firstVideo->second->getFps(fps);
    if (tracker.frameSubsampling > 1) {
      videoInputs->subsampling = tracker.frameSubsampling;
    } else if (tracker.targetFps > 0 && ok) {
      // A rate from a damaged dataset may be far beyond what an int holds.
      const double factor = std::round(fps / tracker.targetFps);
      videoInputs->subsampling =
          factor >= 1 && factor <= kMaxSubsampling ? static_cast<int>(factor) : 1;
    }
  }

  for (auto& [camera, size] : videoInputs->imageSizes) {
    VideoInput& video = *videoInputs->videoInputs.at(camera);
    video.getResolution(size.sourceWidth, size.sourceHeight);
    size.outputWidth = size.sourceWidth;
    size.outputHeight = size.sourceHeight;
    const int upsampleWidth = entryFor(parameters.runOptions.targetFrameWidthUpsample, camera);
    const int targetWidth = entryFor(tracker.targetFrameWidth, camera);
    double factor = 1.0;
    if (size.sourceWidth < 1) {
      // A source without a size (a damaged video) is not scaled.
    } else if (upsampleWidth > 0) {
      factor = static_cast<double>(upsampleWidth) / size.sourceWidth;
    } else if (targetWidth > 0) {
      // This list never enlarges.
      factor = std::min(1.0, static_cast<double>(targetWidth) / size.sourceWidth);
    }
    if (factor != 1.0) {
      // The size OpenCV's resize makes for this factor: halves round to even.
      size.outputWidth = static_cast<int>(std::nearbyint(size.sourceWidth * factor));
      size.outputHeight = static_cast<int>(std::nearbyint(size.sourceHeight * factor));
      size.scale = factor;
      refuseUntrackableSize(tracker,
                            upsampleWidth > 0 ? "targetFrameWidthUpsample" : "targetFrameWidth",
                            camera,
                            size);
      video.setTargetResolution(size.outputWidth, size.outputHeight);
    }
    video.preload();
  }
  return videoInputs;
}

nlohmann::json loadCalibration(ReplayBuilderData& data,
                               const CommandLineParameters& parameters,
                               const VideoInputSet& videoInputs) {
  api::BuilderData& session = api::builderData(data.vioBuilder);
  std::string path;
  const std::string& custom = parameters.runOptions.calibrationPath;
  if (!custom.empty()) {
    if (!util::fileExists(custom)) {
      throw std::runtime_error(util::format("Custom calibration not found at %s.", custom.c_str()));
    }
    path = custom;
  } else {
    path = util::findFileUpwards(util::joinPath(data.dataFolder, "calibration.json"), 1);
  }
  std::string text = session.calibrationJSON;
  if (text.empty() && !path.empty()) text = util::readFile(path);
  if (text.empty()) {
    throw std::runtime_error("No calibration found. Place `calibration.json` in the data folder.");
  }
  nlohmann::json calibration = nlohmann::json::parse(text, nullptr, false);
  if (calibration.is_discarded()) throw std::runtime_error("The calibration is not valid JSON.");
  data.vioBuilder.setCalibrationJSON(text);
  session.cameraScales.clear();
  session.cameraImageWidths.clear();
  for (const auto& [camera, size] : videoInputs.imageSizes) {
    session.cameraScales.push_back(size.scale);
    session.cameraImageWidths.push_back(size.outputWidth);
  }
  return calibration;
}

ReplayOutputs::Auxiliary openAuxiliaryCamera(const ReplayBuilderData& data,
                                             const CommandLineParameters& parameters,
                                             const nlohmann::json& calibration) {
  ReplayOutputs::Auxiliary auxiliary;
  auxiliary.rgbToPrimary = identity4();
  const std::string path = util::joinPath(data.dataFolder, "rgb_video.mp4");
  if (!util::fileExists(path)) return auxiliary;
  VideoInputOptions options;
  options.path = path;
  options.useReaderThread = false;
  options.allowFfmpeg = data.ffmpeg;
  options.preload = parameters.odometry.preloadVideo;
  auxiliary.video = createVideoInput(options);
  auxiliary.video->preload();

  if (!calibration.is_object() || !calibration.contains("auxiliary")) return auxiliary;
  const nlohmann::json& camera = calibration.at("auxiliary");
  const auto transform = camera.is_object() ? camera.find("rgbToPrimary") : camera.end();
  const size_t size = transform != camera.end() && transform->is_array() ? transform->size() : 0;
  if (size != 3 && size != 4) {
    throw std::runtime_error(
        util::format("rgbToPrimary must be a 3x3 or 4x4 matrix, has %zu rows.", size));
  }
  // A 3 x 3 rotation leaves the rest of the transform at the identity.
  for (size_t r = 0; r < size; ++r) {
    const nlohmann::json& row = (*transform)[r];
    const size_t columns = row.is_array() ? row.size() : 0;
    if (columns != size) {
      throw std::runtime_error(util::format(
          "rgbToPrimary must be a 3x3 or 4x4 matrix, row %zu has %zu numbers.", r, columns));
    }
    for (size_t c = 0; c < size; ++c) {
      if (!row[c].is_number()) {
        throw std::runtime_error(
            util::format("rgbToPrimary: the entry in row %zu, column %zu is not a number.", r, c));
      }
      auxiliary.rgbToPrimary[r][c] = row[c].get<double>();
    }
  }
  quillmere::Matrix3 intrinsics{};
  intrinsics[0][0] = auxiliaryNumber(camera, "focalLengthX");
  intrinsics[1][1] = auxiliaryNumber(camera, "focalLengthY");
  intrinsics[0][2] = auxiliaryNumber(camera, "principalPointX");
  intrinsics[1][2] = auxiliaryNumber(camera, "principalPointY");
  intrinsics[2][2] = 1.0;
  auxiliary.camera = quillmere::Camera::buildPinhole(
      intrinsics, auxiliarySide(camera, "imageWidth"), auxiliarySide(camera, "imageHeight"));
  return auxiliary;
}

std::shared_ptr<odometry::InputFilter> buildInputChain(std::shared_ptr<odometry::InputI> input,
                                                       const CommandLineParameters& parameters,
                                                       std::vector<int>* cameraIndices,
                                                       std::unique_ptr<VideoInputSet> videoInputs) {
  const odometry::OdometryParameters& odometry = parameters.odometry;
  const odometry::TrackerParameters& tracker = parameters.tracker;
  const RunOptions& options = parameters.runOptions;
  const int subsampling = videoInputs->subsampling;
  std::shared_ptr<odometry::InputFilter> top = std::move(input);
  if (odometry.repeatInput != 1) {
    top = odometry::createFilterRepeatInput(top, odometry.repeatInput);
  }
  // Below the images: a frame record out of order has no image of its own in the video.
  top = odometry::createFilterFrameOrder(top);
  top = odometry::createFilterReadImages(
      top, cameraIndices, std::move(videoInputs), tracker.stereoFlipHack);
  if (odometry.repeatInput == 1) {
    top = odometry::createFilterConsecutiveCheck(top, odometry.allowSkippedFrames);
  }
  if (subsampling > 1) top = odometry::createFilterFrameSub(top, subsampling);
  if (tracker.imuSubsampling > 1) {
    top = odometry::createFilterImuSub(top, tracker.imuSubsampling);
  }
  if (!odometry.pauseData.empty()) {
    top = odometry::createFilterPauseData(top, odometry.pauseData);
  }
  if (odometry.skipUntilSeconds > 0) {
    top = odometry::createFilterSkipUntil(top, odometry.skipUntilSeconds);
  }
  if (options.maxFrames >= 0) {
    top = odometry::createFilterMaxFrames(top, options.maxFrames);
  }
  if (tracker.matchSuccessiveIntensities > 0) {
    top = odometry::createFilterMatchIntensities(top, kSuccessiveIntensities, tracker);
  }
  if (tracker.useStereo && cameraIndices->size() >= 2 && tracker.matchStereoIntensities) {
    top = odometry::createFilterMatchIntensities(top, kStereoIntensities, tracker);
  }
  // The descriptor stages read under the run option `inputPath`, not the dataset folder.
  if (tracker.useFreakParser) {
    top = odometry::createFilterFreakParser(top, options.inputPath);
  }
  if (tracker.useFreakDetector) {
    top = odometry::createFilterFreakDetector(top, options.inputPath);
  }
  return top;
}

}  // namespace replay
