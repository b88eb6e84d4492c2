#pragma once

#include "api/types.hpp"
#include "api/vio.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmere {

// Plays a recorded dataset folder (`data.jsonl`, videos or PNG sequences, `calibration.json`,
// `vio_config.yaml`) back through a Vio session at real time or any other speed, and hands the
// session's outputs to callbacks. Made by Replay::Builder::build; nothing plays before
// startReplay, runReplay or replayOneLine.
//
// Threads: samples are read on the loop thread (the replay thread of startReplay, or the caller's)
// and fed to the session, one at a time and in reading order, by the worker thread
// "replayQueue", which also paces them; outputs reach the callbacks on the session's delivery
// thread. One thread at a time reads the dataset. The setters may be called from any thread at
// any time, the callback setters also from inside a callback.
//
// Errors: a dataset line or frame that cannot be read is skipped with a counted warning. What
// stops the replay (a session input refusing the data, a callback or the sample callback
// throwing, a video that cannot be restarted) is kept, the first only, and thrown on the
// caller's thread: by the next replayOneLine (and so by runReplay) or by close.
class Replay {
 public:
  class Builder;

  // A builder for `dataFolder` that builds its session through `vioBuilder`, whose settings it
  // shares: after build they hold the replay's configuration, calibration and parameters.
  static Builder builder(const std::string& dataFolder, Vio::Builder vioBuilder);

  // Closes the replay as close() does, then releases the session.
  virtual ~Replay() = default;

  // Replays on a thread of its own until the data ends or close() is called; a second call does
  // nothing. Returns at once. Throws std::runtime_error "the replay is already running" while
  // another thread reads the dataset, "the replay is closed" after close().
  virtual void startReplay() = 0;
  // Replays on the caller's thread until the data ends or close() is called. Throws as
  // startReplay does, and the error that stopped the replay.
  virtual void runReplay() = 0;
  // Reads one sample and queues it for the session. False once the replay has ended: the data is
  // exhausted or the replay closed; the session has then processed everything, delivered its
  // outputs and been released, so no outputs follow. Throws "the replay is already running"
  // while another thread reads the dataset, and the error that stopped the replay.
  virtual bool replayOneLine() = 0;
  // 1.0 real time, 2.0 twice as fast, 0 or below as fast as the session takes the data. Takes
  // effect only until the first frame has been paced. Throws "the replay is closed" after close.
  virtual void setPlaybackSpeed(double speed) = 0;
  // Samples queued after the call are only paced and reported, never given to the session.
  virtual void setSkipVio(bool skip) = 0;
  // The callback of every output, on the session's delivery thread. After the end of the replay
  // it is only stored: there is no session any more. Throws "the replay is closed" after close,
  // as setExtendedOutputCallback does.
  virtual void setOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>)>& callback) = 0;
  // As setOutputCallback, with the camera frames of the output: camera index, the camera's pose
  // at the output and the frame's image when it has 8-bit channels. Setting it makes the replay
  // number its frame inputs 1, 2, 3, ... to match outputs to frames.
  virtual void setExtendedOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>,
                               const std::vector<std::shared_ptr<const Frame>>&)>& callback) = 0;
  // Stops the replay: makes replayOneLine return false, waits for the loop (joining the replay
  // thread, or until a loop on another thread has read its last line) and for every queued sample
  // to be fed, then ends the session as the end of the data does (it processes what it holds,
  // delivers the outputs and saves the map and mesh it was asked to save) and stops the replay's
  // own threads. Then throws the error that stopped the replay, unless a call has thrown it
  // already. May be called more than once; not from a callback.
  virtual void close() = 0;
};

// The settings of a replay. Copies share them; setters return a handle on the same settings.
class Replay::Builder {
 public:
  // The settings object; its one implementation lives in the replay.
  class Data {
   public:
    virtual ~Data() = 0;
  };

  explicit Builder(std::shared_ptr<Data> data);

  // Whether the external `ffmpeg` may decode the videos (default on); without it only PNG
  // sequences can be read.
  Builder setFfmpeg(bool ffmpeg);

  // A replay over the folder with its session built. A dataset it cannot play throws
  // std::runtime_error and nothing is left running: "no dataFolder" for an empty folder name,
  // "Custom parameters not found at %s.", "Custom calibration not found at %s.", "No calibration
  // found. Place `calibration.json` in the data folder.", "The calibration is not valid JSON.",
  // "Could not open %s." without `data.jsonl`, the video inputs' errors ("Could not open video:
  // %s", ...), parameter texts with unknown keys or bad values, `repeatInput` below 1, a path
  // holding a NUL byte, and a recording folder that is the replayed folder.
  std::unique_ptr<Replay> build();

  const std::shared_ptr<Data>& getData() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace quillmere
