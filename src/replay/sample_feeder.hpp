#pragma once

#include "replay/pacing.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/counted_warning.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct RunOptions;

namespace odometry {
struct TrackerStereoParameters;
}

namespace api {
class InternalAPI;
}

namespace odometry {
struct InputSample;
}

namespace util {
class TimingStats;
}

namespace replay {

class ReplayClock;
class ReplayOutputs;

// Feeds a replay's samples to its session on the "replayQueue" worker, one at a time in reading
// order: paces the frames, hands each part of a sample to the matching session input, and calls
// the sample callback. A frame the session cannot take as the dataset gives it (an image missing,
// an image that disagrees with its record) is skipped with a counted warning; what the session
// or the callback throws otherwise propagates to the caller.
class SampleFeeder {
 public:
  using SampleCallback = std::function<void(odometry::InputSample&, double)>;

  // Everything given must outlive the feeder; `cameraIndices` may still change until the first
  // frame sample is fed. `frameTimer` may be null; `measureLatency` records the wall time of
  // gyroscope samples for the outputs' latency.
  SampleFeeder(const RunOptions& options,
               const odometry::TrackerStereoParameters& tracker,
               const std::vector<int>& cameraIndices,
               ReplayOutputs& outputs,
               ReplayClock& clock,
               util::TimingStats* frameTimer,
               bool measureLatency);
  ~SampleFeeder();

  // Any thread. The speed takes effect only until the first frame has been paced.
  void setPlaybackSpeed(double speed) { playbackSpeed_ = speed; }
  void setSampleCallback(const SampleCallback& callback);

  // Worker: paces `sample`, feeds it to `vio` unless that is null (pace only), then calls the
  // sample callback with the pacing delay.
  void feed(odometry::InputSample& sample, api::InternalAPI* vio);

 private:
  double paceSample(const odometry::InputSample& sample);
  // False: the frame was skipped.
  bool feedFrames(odometry::InputSample& sample, api::InternalAPI& vio);

  const RunOptions& options_;
  const odometry::TrackerStereoParameters& tracker_;
  const std::vector<int>& cameraIndices_;
  ReplayOutputs& outputs_;
  ReplayClock& clock_;
  util::TimingStats* const frameTimer_;
  const bool measureLatency_;
  std::atomic<double> playbackSpeed_{1.0};
  std::mutex callbackMutex_;  // held only to copy or replace the callback
  std::shared_ptr<const SampleCallback> sampleCallback_;

  // Worker only.
  std::optional<Pacing> pacing_;
  int frameCounter_ = 1;
  double lastGyroscopeWallTime_ = -1.0;
  tracker::FrameSet frameSet_;
  std::vector<tracker::InputFrame> inputFrames_;
  util::CountedWarning skippedFrames_;
};

}  // namespace replay
