/*
 * Implements the views of camera video, poses, track statistics and covariance, each created by
 * its factory function at the end. The first three keep the newest output given to update and use
 * it when drawing, whereas the covariance view ignores outputs and asks the session at each draw.
 * Only the pose view also gathers history, in a store fed by update and addReferenceTracks.
 * Nothing here takes a lock, so calls on one view must not overlap.
 */
#include "views/visualization_views.hpp"

#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/output_diagnostics.hpp"
#include "views/track_statistics_drawing.hpp"

#include <opencv2/core.hpp>

#include <utility>

namespace api {

namespace {

constexpr int kPoseColumns = 500;
constexpr int kPoseRows = 1000;

// Null when the output, its diagnostics or the frame data is absent. The result is borrowed from
// the output, so the caller must keep the output alive while using it.
const FrameVisualizationData* frameDataOf(const quillmere::VioOutput* output) {
  if (output == nullptr) return nullptr;
  const OutputDiagnostics* diagnostics = diagnosticsOf(*output);
  return diagnostics != nullptr ? diagnostics->frameVisualization.get() : nullptr;
}

class VisualizationVideo final : public VisualizationImplementationBase {
 public:
  explicit VisualizationVideo(std::shared_ptr<VisualizationSession> session)
      : session_(std::move(session)) {}

  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override {
    return session_->getVisualizationHelper().createRenderTarget();
  }

  // An empty pointer replaces the previous output as well, after which draw does nothing.
  void update(std::shared_ptr<const quillmere::VioOutput> output) override {
    newest_ = std::move(output);
  }

  void draw(quillmere::Bitmap& target) override {
    const FrameVisualizationData* record = frameDataOf(newest_.get());
    // Without frame data the target is not touched and keeps what it held before.
    if (record != nullptr) session_->getVisualizationHelper().drawVideo(*record, target);
  }

 private:
  const std::shared_ptr<VisualizationSession> session_;
  std::shared_ptr<const quillmere::VioOutput> newest_;
};

class VisualizationPoseImpl final : public VisualizationPose {
 public:
  explicit VisualizationPoseImpl(std::shared_ptr<VisualizationSession> session)
      : session_(std::move(session)), store_(createPoseTrackStore()) {}

  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override {
    return util::Bitmap::createZeroed(kPoseColumns, kPoseRows, quillmere::ColorFormat::RGB);
  }

  void update(std::shared_ptr<const quillmere::VioOutput> output) override {
    newest_ = std::move(output);
    // The store receives each non-empty output once, here, so that repeated draws do not add it
    // again. An empty pointer clears the newest output but leaves the store as it is.
    if (newest_) store_->addOutput(*newest_, session_->getGnssConverter());
  }

  void draw(quillmere::Bitmap& target) override {
    // The output may still be null at this point, before the first update or after an empty one;
    // the tracks in the store are passed on regardless.
    session_->getVisualizationHelper().drawPoses(
        renderTargetMatrix(target), newest_.get(), *store_);
  }

  // Asking makes the helper, so the view is always ready.
  bool ready() override {
    session_->getVisualizationHelper();
    return true;
  }

  void addReferenceTracks(const PoseTracks& references,
                          const GnssTracks& gnssTracks,
                          bool useExternalPoses) override {
    for (const auto& [id, track] : references) {
      // Alignment is switched off only if external poses are in use and the references contain
      // such a track. No later call from this class switches it on again.
      if (id == PoseHistory::EXTERNAL_POSE && useExternalPoses) store_->setAlignmentDisabled(true);
      store_->setTrack(id, track);
    }
    for (const auto& [id, readings] : gnssTracks) {
      store_->setGnssTrack(id, readings, session_->getGnssConverter());
    }
  }

 private:
  const std::shared_ptr<VisualizationSession> session_;
  std::shared_ptr<const quillmere::VioOutput> newest_;
  const std::unique_ptr<PoseTrackStore> store_;
};

class VisualizationTrackStatistics final : public VisualizationImplementationBase {
 public:
  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override {
    // Starts with no pixels, because drawTrackStatistics replaces the matrix and thereby sets its
    // size.
    return util::Bitmap::fromOpenCV(cv::Mat(0, 0, CV_32FC1));
  }

  // An empty pointer keeps the previous output.
  void update(std::shared_ptr<const quillmere::VioOutput> output) override {
    if (!output) return;
    newest_ = std::move(output);
    const FrameVisualizationData* record = frameDataOf(newest_.get());
    // Once set, the flag stays set, so the view remains ready even when a later output carries no
    // statistics. Drawing then leaves the target as it was.
    if (record != nullptr && record->trackStatistics) statisticsSeen_ = true;
  }

  void draw(quillmere::Bitmap& target) override {
    const FrameVisualizationData* record = frameDataOf(newest_.get());
    if (record != nullptr && record->trackStatistics) {
      drawTrackStatistics(renderTargetMatrix(target), *record->trackStatistics);
    }
  }

  bool ready() override { return statisticsSeen_; }

 private:
  std::shared_ptr<const quillmere::VioOutput> newest_;
  bool statisticsSeen_ = false;
};

class VisualizationCovariance final : public VisualizationImplementationBase {
 public:
  VisualizationCovariance(std::shared_ptr<VisualizationSession> session, bool correlation)
      : session_(std::move(session)), correlation_(correlation) {}

  // Drawn once as magnitudes, which gives the bitmap the image's size.
  std::unique_ptr<quillmere::Bitmap> createDefaultRenderTarget() override {
    std::unique_ptr<util::Bitmap> target = util::Bitmap::fromOpenCV(cv::Mat(0, 0, CV_32FC1));
    // The matrix is passed by reference, so the size it is given here is the size of the returned
    // bitmap. The call needs a live session already at this stage.
    session_->visualizeCovariance(target->asMat(), false);
    return target;
  }

  void draw(quillmere::Bitmap& target) override {
    session_->visualizeCovariance(renderTargetMatrix(target), correlation_);
  }

 private:
  const std::shared_ptr<VisualizationSession> session_;
  // Applies to draw alone; the default target is made with false whatever its value.
  const bool correlation_;
};

}  // namespace

std::shared_ptr<quillmere::Visualization> makeVisualizationVideo(
    std::shared_ptr<VisualizationSession> session) {
  return std::make_shared<VisualizationVideo>(std::move(session));
}

// Returns the pose interface, not the general one, so that the caller can reach
// addReferenceTracks.
std::shared_ptr<VisualizationPose> makeVisualizationPose(
    std::shared_ptr<VisualizationSession> session) {
  return std::make_shared<VisualizationPoseImpl>(std::move(session));
}

// Needs no session: all it draws comes from the outputs passed to update.
std::shared_ptr<quillmere::Visualization> makeVisualizationTrackStatistics() {
  return std::make_shared<VisualizationTrackStatistics>();
}

std::shared_ptr<quillmere::Visualization> makeVisualizationCovariance(
    std::shared_ptr<VisualizationSession> session, bool correlation) {
  return std::make_shared<VisualizationCovariance>(std::move(session), correlation);
}

}  // namespace api
