#pragma once

#include "api/types.hpp"
#include "replay/internal_replay.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace api {
class VisualizationSignal;
}

namespace util {
class Bitmap;
class TimingStats;
}  // namespace util

namespace replay {

class ReplayClock;
class VideoInput;

// The output side of a replay: the caller's output callbacks and signal views, the images of the
// last fed frames that outputs are matched to, the pending triggers of the latency measure, and
// the auxiliary colour camera.
//
// Threads: the setters from any thread; the worker that feeds the session remembers frames and
// triggers and sets the input flags; the session's delivery thread runs handle(). hooksMutex_ is
// held only to copy or replace a hook, never while one runs; the frame and trigger mutexes only
// for their deque operations, never together.
class ReplayOutputs {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const quillmere::VioOutput>)>;
  using ExtendedOutputCallback =
      std::function<void(std::shared_ptr<const quillmere::VioOutput>,
                         const std::vector<std::shared_ptr<const quillmere::Frame>>&)>;
  using Images = std::map<int, std::shared_ptr<util::Bitmap>>;

  // The colour camera beside the tracked ones: its video (`rgb_video.mp4`), and, when the
  // calibration describes it, its model and its transform to camera 0.
  struct Auxiliary {
    std::unique_ptr<VideoInput> video;
    std::shared_ptr<quillmere::Camera> camera;
    quillmere::Matrix4 rgbToPrimary{};
  };

  // `latencyTimer` (may be null: no latency measure) and `clock` must outlive the outputs.
  ReplayOutputs(Auxiliary auxiliary, util::TimingStats* latencyTimer, ReplayClock& clock);
  ~ReplayOutputs();

  void setOutputCallback(const OutputCallback& callback);
  void setExtendedOutputCallback(const ExtendedOutputCallback& callback);
  bool hasExtendedOutputCallback();
  // The view that receives `signal` from now on, replacing an earlier one.
  void setSignalView(InternalReplay::Signal signal, std::shared_ptr<api::VisualizationSignal> view);
  // Hands a sample to the signal's view, when one is set.
  void addSignal(InternalReplay::Signal signal, const quillmere::Vector3d& value, double time);

  // Worker: the images fed with frame `number` (only the last 5 frames are kept), a trigger fed
  // after the gyroscope sample handed over at `wallTime`, and which inputs the frames took.
  void rememberFrame(int number, const Images& images);
  void addTrigger(int tag, double wallTime);
  void setDepthFeatureInput() { depthFeatureInput_ = true; }
  void setColorDepthInput() { colorDepthInput_ = true; }

  // Delivery thread: measures the latency of a trigger's output, calls the plain callback, then
  // the extended one with the output's frames, then feeds the output signals. What a callback or
  // view throws is kept (the first only) and delivery goes on.
  void handle(const std::shared_ptr<const quillmere::VioOutput>& output);

  // The first exception handle() caught; null while there is none. Any thread.
  std::exception_ptr firstError();

 private:
  struct FrameImages {
    int frameNumber;
    Images images;
  };

  void measureLatency(const quillmere::VioOutput& output);
  std::vector<std::shared_ptr<const quillmere::Frame>> framesOf(const quillmere::VioOutput& output);

  std::mutex hooksMutex_;
  std::shared_ptr<const OutputCallback> outputCallback_;
  std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback_;
  std::map<InternalReplay::Signal, std::shared_ptr<api::VisualizationSignal>> signalViews_;

  // Delivery thread only.
  Auxiliary auxiliary_;
  int auxiliaryFrameCounter_ = 1;
  util::TimingStats* const latencyTimer_;
  ReplayClock& clock_;

  std::mutex frameImagesMutex_;
  std::deque<FrameImages> frameImages_;
  std::mutex triggerMutex_;
  std::deque<std::pair<int, double>> pendingTriggers_;
  std::atomic<bool> depthFeatureInput_{false};
  std::atomic<bool> colorDepthInput_{false};

  std::mutex errorMutex_;
  std::exception_ptr firstError_;
};

}  // namespace replay
