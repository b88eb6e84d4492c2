#pragma once

#include "replay/replay_outputs.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <vector>

struct CommandLineParameters;

namespace odometry {
class InputFilter;
class InputI;
}  // namespace odometry

namespace replay {

struct ReplayBuilderData;
struct VideoInputSet;

// The steps that build a replay, in the order the replay runs them. Each throws
// std::runtime_error, naming the file or key, for what the dataset or the settings cannot give.

// Fills `parameters` from every source, later ones winning key by key: the builder's overrides,
// the parameter file (`vio_config.yaml` in the folder or its parent, or the custom file) with the
// session builder's YAML after it, the values a replay forces (`vioThread` and
// `discardOutputsWhenFull` off), the configuration JSON, the argument words, and what the run
// options derive. The combined YAML becomes the session builder's. Refuses `repeatInput` below 1.
void loadReplayParameters(ReplayBuilderData& data, CommandLineParameters& parameters);

// Opens the video input of each camera that has a video or image folder (one camera unless
// `useStereo`), all at once; fills `cameraIndices` with them and derives the frame subsampling
// and each camera's output size.
std::unique_ptr<VideoInputSet> openVideoInputs(const ReplayBuilderData& data,
                                               const CommandLineParameters& parameters,
                                               odometry::InputI& input,
                                               std::vector<int>& cameraIndices);

// Settles the calibration text (the session builder's, else the custom file, else
// `calibration.json` in the folder or its parent), hands it and the cameras' image scales and
// widths to the session builder, and returns the parsed document.
nlohmann::json loadCalibration(ReplayBuilderData& data,
                               const CommandLineParameters& parameters,
                               const VideoInputSet& videoInputs);

// The auxiliary colour camera: the video `rgb_video.mp4` when the folder has one, with the
// calibration's "auxiliary" camera when it describes one.
ReplayOutputs::Auxiliary openAuxiliaryCamera(const ReplayBuilderData& data,
                                             const CommandLineParameters& parameters,
                                             const nlohmann::json& calibration);

// The input chain over `input`, bottom first; `cameraIndices` must outlive it.
std::shared_ptr<odometry::InputFilter> buildInputChain(std::shared_ptr<odometry::InputI> input,
                                                       const CommandLineParameters& parameters,
                                                       std::vector<int>* cameraIndices,
                                                       std::unique_ptr<VideoInputSet> videoInputs);

}  // namespace replay
