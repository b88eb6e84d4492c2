#include "api/session_visualization.hpp"

#include "codegen/parameters.hpp"
#include "util/text.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/visualization_signal.hpp"
#include "views/visualization_views.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace api {

namespace {

// The plot range of each signal kind, in the signal's unit.
struct SignalKind {
  const char* kind;
  double range;
};
constexpr SignalKind kSignalKinds[] = {
    {"ACCELEROMETER", 30.0},
    {"GYROSCOPE", 5.0},
    {"ORIENTATION", 2.0},
    {"VELOCITY", 1.0},
    {"ANGULAR_VELOCITY", 5.0},
    {"ACCELERATION", 4.0},
};

class SessionVisualizationImpl final : public SessionVisualization {
 public:
  explicit SessionVisualizationImpl(const odometry::Parameters& parameters)
      : parameters_(parameters), keepColorFrames_(parameters.slam.passthroughColorImages) {}

  std::shared_ptr<quillmere::Visualization> createVisualization(
      const std::string& kind, VisualizationSession& session) override {
    if (kind == "VIDEO") {
      frameVisualizationEnabled_ = true;
      keepColorFrames_ = true;
      return makeVisualizationVideo(session);
    }
    if (kind == "POSE") return makeVisualizationPose(session);
    if (kind == "COVARIANCE_MAGNITUDES") return makeVisualizationCovariance(session, false);
    if (kind == "CORRELATION") return makeVisualizationCovariance(session, true);
    if (kind == "TRACK_STATISTICS") return makeVisualizationTrackStatistics();
    for (const SignalKind& signal : kSignalKinds) {
      if (kind == signal.kind) return makeVisualizationSignal(signal.range);
    }
    throw std::invalid_argument(util::format("Unsupported visualization type: %s.", kind.c_str()));
  }

  bool frameVisualizationEnabled() const override { return frameVisualizationEnabled_; }
  bool keepColorFrames() const override { return keepColorFrames_; }

  VisualizationHelper& helper(int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!helper_) helper_ = createVisualizationHelper(width, height, parameters_, settings_);
    return *helper_;
  }

  void setInternalSettings(const InternalSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    if (helper_) helper_->setInternalSettings(settings);
  }

 private:
  const odometry::Parameters& parameters_;
  std::atomic<bool> frameVisualizationEnabled_{false};
  std::atomic<bool> keepColorFrames_;
  // Guards the making of the helper and the settings a new helper starts from.
  std::mutex mutex_;
  InternalSettings settings_;
  std::unique_ptr<VisualizationHelper> helper_;
};

}  // namespace

std::unique_ptr<SessionVisualization> createSessionVisualization(
    const odometry::Parameters& parameters) {
  return std::make_unique<SessionVisualizationImpl>(parameters);
}

}  // namespace api
