#pragma once

#include "api/vio.hpp"
#include "odometry/odometry_pipeline.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct CommandLineParameters;

namespace odometry {
struct Parameters;
}

namespace api {

class OutputProcessor;

// The settings object behind a Vio::Builder. Besides what the public setters store it carries
// what the dataset replay fills in itself (`parameters`, `cameraScales`, `cameraImageWidths`).
// Used on the builder's thread.
struct BuilderData final : quillmere::Vio::Builder::Data {
  BuilderData();
  ~BuilderData() override;

  std::string configurationYAML;
  std::string configurationJSON;
  std::string calibrationJSON;
  std::string recordingFolder;
  std::unique_ptr<quillmere::Frontend> frontend;
  // A holder the replay made and loaded; build then takes its parameters as they are.
  std::shared_ptr<CommandLineParameters> parameters;
  // Width of the images the scaled calibration is for; below 1: no scaling.
  std::int32_t scaledImageWidth = -1;
  // Per camera, from the replay: a scale (negative: none) and the width of the images it plays
  // (below 1: none), which wins over the scale.
  std::vector<double> cameraScales;
  std::vector<std::int32_t> cameraImageWidths;
  bool recordingOnly = false;
  std::function<void(std::shared_ptr<const quillmere::mapping::MapperOutput>)> mapperCallback;
  std::function<void(const quillmere::AutoExposureOutput&)> autoExposureCallback;
};

enum class ConfigurationFormat { YAML, JSON };

// Loads one configuration text into `parameters`. Throws std::runtime_error for text that is not
// YAML (or JSON), a value a key cannot take, or a key that names no parameter ("invalid
// parameter(s): ...").
void loadConfiguration(odometry::Parameters& parameters,
                       const std::string& text,
                       ConfigurationFormat format);

// The settings object of `builder`. A moved-from builder has none: a bug, which aborts.
BuilderData& builderData(const quillmere::Vio::Builder& builder);

// The build sequence behind Vio::Builder::build, with the back ends the factory that
// `backEndFactory` makes for the session's output processor makes (the builder gives the
// engine's).
std::unique_ptr<quillmere::Vio> buildSession(
    BuilderData& data,
    std::function<odometry::VioPipeline::BackEndFactory(OutputProcessor&)> backEndFactory);

// The same with back ends that need no output processor: tests and tools drive the session with
// their own.
std::unique_ptr<quillmere::Vio> buildSession(BuilderData& data,
                                             odometry::VioPipeline::BackEndFactory backEndFactory);

}  // namespace api
