#pragma once

#include "replay/replay.hpp"

#include <functional>
#include <memory>
#include <string>

namespace odometry {
class DebugVisualizer;
struct InputSample;
struct Parameters;
}  // namespace odometry

namespace api {
struct InternalSettings;
}

namespace quillmere {
class Visualization;
}

namespace replay {

// The replay as the engine's own tools see it (a Replay::Builder builds one): the public replay
// plus per-sample hooks, the views it makes and feeds, and the switchable input filters.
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

  // As runReplay, calling `keepGoing` on the caller's thread after each line; a false from it
  // stops the loop and leaves the replay open (the Python module checks for signals there).
  virtual void runReplayWhile(const std::function<bool()>& keepGoing) = 0;
  // Called on the loop thread with every sample read; false drops the sample.
  virtual void setSampleFilter(const std::function<bool(odometry::InputSample&)>& filter) = 0;
  // Called on the "replayQueue" worker with every sample after it was fed (or only paced), with
  // the pacing delay in seconds.
  virtual void setSampleCallback(
      const std::function<void(odometry::InputSample&, double)>& callback) = 0;
  // A view of the session by its kind (Vio::createVisualization, whose errors it throws). A POSE
  // view gets the dataset's reference and GNSS tracks before it is returned (a damaged reference
  // line throws std::runtime_error); a signal view (ACCELEROMETER, GYROSCOPE, ORIENTATION,
  // VELOCITY, ANGULAR_VELOCITY, ACCELERATION) is fed from now on, in place of an earlier one of
  // its kind. After the end of the replay there is no session: std::runtime_error.
  virtual std::shared_ptr<quillmere::Visualization> addVisualization(const std::string& kind) = 0;
  // Forwarded to the session; nothing after the end of the replay.
  virtual void setInternalSettings(const api::InternalSettings& settings) = 0;
  virtual void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer> visualizer) = 0;
  // Kind 0 installs (on first use) and switches the GNSS pause, kind 1 the simulated occlusion;
  // both start off. Other kinds do nothing. Only while no sample is being read: before
  // startReplay, or between replayOneLine calls on the same thread. Throws "the replay is closed"
  // after close.
  virtual void toggleInputFilter(int kind) = 0;
  // The parameters the replay and its session run with.
  virtual odometry::Parameters& getParameters() = 0;
  // The session; null once the replay has ended.
  virtual quillmere::Vio* getVio() = 0;
};

}  // namespace replay
