/*
 * Makes a session's diagnostic views and holds the state that some of them share with the frame
 * inputs. A kind string selects the view, and views that need shared state receive this object as
 * their VisualizationSession. Through it they reach one drawing helper, the GNSS converter and the
 * covariance source. One mutex covers the helper and its settings, another the covariance source,
 * so a long covariance drawing does not hold up a caller that needs the helper.
 */
#include "api/session_visualization.hpp"

#include "util/text.hpp"
#include "util/wgs_to_local_converter.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/visualization_signal.hpp"
#include "views/visualization_views.hpp"

#include <opencv2/core.hpp>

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

// The helper's size when a view needs it before the first frame.
constexpr int kDefaultHelperWidth = 320;
constexpr int kDefaultHelperHeight = 200;

class SessionVisualizationImpl final
    : public SessionVisualization,
      public std::enable_shared_from_this<SessionVisualizationImpl> {
 public:
  SessionVisualizationImpl(std::shared_ptr<const odometry::Parameters> parameters,
                           std::shared_ptr<util::WgsToLocalConverter> gnssConverter,
                           bool passthroughColorImages)
      : parameters_(std::move(parameters)),
        gnssConverter_(std::move(gnssConverter)),
        keepColorFrames_(passthroughColorImages) {}

  std::shared_ptr<quillmere::Visualization> createVisualization(const std::string& kind) override {
    // Works only while a shared_ptr owns this object; otherwise shared_from_this throws
    // std::bad_weak_ptr.
    const std::shared_ptr<VisualizationSession> session = shared_from_this();
    if (kind == "VIDEO") {
      frameVisualizationEnabled_ = true;
      keepColorFrames_ = true;
      return makeVisualizationVideo(session);
    }
    if (kind == "POSE") return makeVisualizationPose(session);
    if (kind == "COVARIANCE_MAGNITUDES") return makeVisualizationCovariance(session, false);
    if (kind == "CORRELATION") return makeVisualizationCovariance(session, true);
    // This view and the signal views below get no share of the session.
    if (kind == "TRACK_STATISTICS") return makeVisualizationTrackStatistics();
    for (const SignalKind& signal : kSignalKinds) {
      // Compares text, not pointers; "GYROSCOPE", for example, gives a view with range 5.0.
      if (kind == signal.kind) return makeVisualizationSignal(signal.range);
    }
    throw std::invalid_argument(util::format("Unsupported visualization type: %s.", kind.c_str()));
  }

  bool frameVisualizationEnabled() const override { return frameVisualizationEnabled_; }
  bool keepColorFrames() const override { return keepColorFrames_; }

  VisualizationHelper& helper(int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The size counts only in the call that makes the helper: if a view comes first it is made for
    // 320 x 200, and a later call with 640 x 480 gets that same one. The reference stays valid
    // after the unlock because helper_ is never replaced.
    if (!helper_) helper_ = createVisualizationHelper(width, height, *parameters_, settings_);
    return *helper_;
  }

  VisualizationHelper& getVisualizationHelper() override {
    return helper(kDefaultHelperWidth, kDefaultHelperHeight);
  }

  util::WgsToLocalConverter& getGnssConverter() override { return *gnssConverter_; }

  void visualizeCovariance(cv::Mat& target, bool correlation) override {
    std::lock_guard<std::mutex> lock(covarianceMutex_);
    // Runs under a non-recursive mutex, so the source must not call visualizeCovariance or
    // setCovarianceSource on this object.
    if (covarianceSource_) covarianceSource_(target, correlation);
  }

  void setCovarianceSource(CovarianceSource source) override {
    std::lock_guard<std::mutex> lock(covarianceMutex_);
    // The old function ends up in the parameter, which is destroyed after the lock is released.
    covarianceSource_.swap(source);
  }

  void setInternalSettings(const InternalSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even when a helper exists; one made later starts from this copy.
    settings_ = settings;
    if (helper_) helper_->setInternalSettings(settings);
  }

 private:
  const std::shared_ptr<const odometry::Parameters> parameters_;
  const std::shared_ptr<util::WgsToLocalConverter> gnssConverter_;
  std::atomic<bool> frameVisualizationEnabled_{false};
  std::atomic<bool> keepColorFrames_;
  // Guards the making of the helper and the settings a new helper starts from.
  std::mutex mutex_;
  InternalSettings settings_;
  std::unique_ptr<VisualizationHelper> helper_;
  // Held while the source draws, so that the session's clearing waits for it.
  std::mutex covarianceMutex_;
  CovarianceSource covarianceSource_;
};

}  // namespace

std::shared_ptr<SessionVisualization> createSessionVisualization(
    std::shared_ptr<const odometry::Parameters> parameters,
    std::shared_ptr<util::WgsToLocalConverter> gnssConverter,
    bool passthroughColorImages) {
  return std::make_shared<SessionVisualizationImpl>(
      std::move(parameters), std::move(gnssConverter), passthroughColorImages);
}

}  // namespace api
