#pragma once

#include "replay/replay.hpp"

#include <functional>
#include <memory>

namespace odometry {
class DebugVisualizer;
struct InputSample;
struct Parameters;
}  // namespace odometry

namespace replay {

// The replay as the engine's own tools see it (a Replay::Builder builds one): the public replay
// plus per-sample hooks, the views it feeds, and the switchable input filters.
class InternalReplay : public quillmere::Replay {
 public:
  // The signals the replay hands to signal views: the IMU samples as they are fed, and the
  // outputs' orientation (x, y, z of the quaternion), velocity, angular velocity and
  // acceleration as they are delivered.
  enum class Signal {
    ACCELEROMETER,
    GYROSCOPE,
    ORIENTATION,
    VELOCITY,
    ANGULAR_VELOCITY,
    ACCELERATION
  };

  // What a signal view takes from the replay; the visualization views implement it. Called on the
  // "replayQueue" worker (IMU signals) or the delivery thread (output signals).
  class SignalView {
   public:
    virtual ~SignalView() = default;
    // `time` in seconds: the sample's, or the output pose's.
    virtual void addSample(const quillmere::Vector3d& value, double time) = 0;
  };

  // As runReplay, calling `keepGoing` on the caller's thread after each line; a false from it
  // stops the loop and leaves the replay open (the Python module checks for signals there).
  virtual void runReplayWhile(const std::function<bool()>& keepGoing) = 0;
  // Called on the loop thread with every sample read; false drops the sample.
  virtual void setSampleFilter(const std::function<bool(odometry::InputSample&)>& filter) = 0;
  // Called on the "replayQueue" worker with every sample after it was fed (or only paced), with
  // the pacing delay in seconds.
  virtual void setSampleCallback(
      const std::function<void(odometry::InputSample&, double)>& callback) = 0;
  // The view that receives `signal` from now on, replacing an earlier one; null removes it.
  virtual void setSignalView(Signal signal, std::shared_ptr<SignalView> view) = 0;
  // Forwarded to the session; nothing after the end of the replay.
  virtual void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer> visualizer) = 0;
  // Kind 0 installs (on first use) and switches the GNSS pause, kind 1 the simulated occlusion;
  // both start off. Other kinds do nothing. Only while no sample is being read: before
  // startReplay, or between replayOneLine calls on the same thread.
  virtual void toggleInputFilter(int kind) = 0;
  // The parameters the replay and its session run with.
  virtual odometry::Parameters& getParameters() = 0;
  // The session; null once the replay has ended.
  virtual quillmere::Vio* getVio() = 0;
};

}  // namespace replay
