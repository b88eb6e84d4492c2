#pragma once

#include "replay/replay.hpp"
#include "replay/replay_clock.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace api {
class InternalAPI;
}

namespace replay {

// The settings object behind a Replay::Builder. Only `ffmpeg` has a public setter; the engine's
// tools and tests set the others here. Used on the builder's thread.
struct ReplayBuilderData final : quillmere::Replay::Builder::Data {
  ReplayBuilderData(const std::string& dataFolder, quillmere::Vio::Builder vioBuilder);

  std::string dataFolder;
  // A parameter file read instead of `vio_config.yaml`; it must exist.
  std::string customParametersPath;
  // Shares its settings with the caller's builder.
  quillmere::Vio::Builder vioBuilder;
  bool ffmpeg = true;
  // Argument words as main() receives them (the first, the program name, is skipped); borrowed.
  int argumentCount = 0;
  char** arguments = nullptr;
  // Positive: the `targetFps` parameter.
  double targetFps = -1.0;
  // Not empty: the `targetFrameWidth` parameter.
  std::vector<int> targetFrameWidth;
  // Makes the session from `vioBuilder` once the replay has filled its settings: what
  // Vio::Builder::build makes when the builder comes from Replay::builder; tests give a stand-in.
  std::function<std::unique_ptr<api::InternalAPI>(quillmere::Vio::Builder&)> sessionFactory;
  // Null: the steady clock.
  std::shared_ptr<ReplayClock> clock;
};

// The settings object of `builder`; a moved-from builder has none: a bug, which aborts.
ReplayBuilderData& replayBuilderData(const quillmere::Replay::Builder& builder);

}  // namespace replay
