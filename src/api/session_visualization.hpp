#pragma once

#include <memory>
#include <string>

namespace odometry {
struct Parameters;
}

namespace quillmere {
class Visualization;
}

namespace api {

class VisualizationHelper;
class VisualizationSession;
struct InternalSettings;

// The session's side of its views: the views it makes, whether its frame inputs build frame
// visualization records and keep colour copies of their images, the drawing helper that builds
// and draws the records, and the drawing settings.
//
// Threads: any. The flags are atomic; the helper is made once, under a lock, by whichever thread
// first needs it (a frame input or a view), and lives as long as this object.
class SessionVisualization {
 public:
  virtual ~SessionVisualization() = default;

  // A new view of `kind` over `session` (VIDEO, POSE, COVARIANCE_MAGNITUDES, CORRELATION,
  // TRACK_STATISTICS, or the signals ACCELEROMETER, GYROSCOPE, ORIENTATION, VELOCITY,
  // ANGULAR_VELOCITY, ACCELERATION). VIDEO makes every later frame build a record and keep colour
  // copies, for the rest of the session. Another kind throws std::invalid_argument.
  virtual std::shared_ptr<quillmere::Visualization> createVisualization(
      const std::string& kind, VisualizationSession& session) = 0;

  virtual bool frameVisualizationEnabled() const = 0;
  // Set by `passthroughColorImages` or a VIDEO view.
  virtual bool keepColorFrames() const = 0;

  // The helper; made for pictures of `width` x `height` when there is none yet.
  virtual VisualizationHelper& helper(int width, int height) = 0;

  // Replaces the drawing settings as a whole (`mode` 2 and every flag off at first).
  virtual void setInternalSettings(const InternalSettings& settings) = 0;
};

// `parameters` must outlive the object.
std::unique_ptr<SessionVisualization> createSessionVisualization(
    const odometry::Parameters& parameters);

}  // namespace api
