#pragma once

#include "views/visualization_views.hpp"

#include <functional>
#include <memory>
#include <string>

namespace cv {
class Mat;
}

namespace odometry {
struct Parameters;
}

namespace quillmere {
class Visualization;
}

namespace util {
class WgsToLocalConverter;
}

namespace api {

class VisualizationHelper;
struct InternalSettings;

// The session's side of its views: the views it makes, whether its frame inputs build frame
// visualization records and keep colour copies of their images, the drawing helper that builds
// and draws the records, and the drawing settings. The views hold a share of this object, not of
// the session, so that a view may outlive its session (a replay's session ends with its data):
// it then keeps drawing what it was given, and the covariance views leave their target untouched.
//
// Threads: any. The flags are atomic; the helper is made once, under a lock, by whichever thread
// first needs it (a frame input or a view), and lives as long as this object.
class SessionVisualization : public VisualizationSession {
 public:
  virtual ~SessionVisualization() = default;

  // A new view of `kind` (VIDEO, POSE, COVARIANCE_MAGNITUDES, CORRELATION, TRACK_STATISTICS, or
  // the signals ACCELEROMETER, GYROSCOPE, ORIENTATION, VELOCITY, ANGULAR_VELOCITY,
  // ACCELERATION). VIDEO makes every later frame build a record and keep colour copies, for the
  // rest of the session. Another kind throws std::invalid_argument.
  virtual std::shared_ptr<quillmere::Visualization> createVisualization(
      const std::string& kind) = 0;

  // What visualizeCovariance draws with; empty (the default) leaves the target untouched. The
  // session sets it while it has odometry and clears it before it ends: clearing waits for a
  // drawing that is running.
  using CovarianceSource = std::function<void(cv::Mat& target, bool correlation)>;
  virtual void setCovarianceSource(CovarianceSource source) = 0;

  virtual bool frameVisualizationEnabled() const = 0;
  // Set by `passthroughColorImages` or a VIDEO view.
  virtual bool keepColorFrames() const = 0;

  // The helper; made for pictures of `width` x `height` when there is none yet.
  virtual VisualizationHelper& helper(int width, int height) = 0;

  // Replaces the drawing settings as a whole (`mode` 2 and every flag off at first).
  virtual void setInternalSettings(const InternalSettings& settings) = 0;
};

// `passthroughColorImages` is that key's value in `parameters`.
std::shared_ptr<SessionVisualization> createSessionVisualization(
    std::shared_ptr<const odometry::Parameters> parameters,
    std::shared_ptr<util::WgsToLocalConverter> gnssConverter,
    bool passthroughColorImages);

}  // namespace api
