#pragma once

#include "views/pose_track_store.hpp"
#include "views/visualization.hpp"

#include <memory>

namespace cv {
class Mat;
}

namespace util {
class WgsToLocalConverter;
}

namespace api {

class VisualizationHelper;

// What the views use of the session that made them, shared by its views. The views call these on
// the thread that drives them.
class VisualizationSession {
 public:
  virtual ~VisualizationSession() = default;

  // The session's drawing helper, made at 320 x 200 when the session has none yet.
  virtual VisualizationHelper& getVisualizationHelper() = 0;
  // The session's WGS84-to-local converter, shared with its GNSS input; any thread.
  virtual util::WgsToLocalConverter& getGnssConverter() = 0;
  // Draws the filter covariance magnitudes, or with `correlation` the correlations, into
  // `target`; a session without odometry leaves it untouched.
  virtual void visualizeCovariance(cv::Mat& target, bool correlation) = 0;
};

// The camera picture of the newest output with the overlays the session's settings choose
// (VIDEO). Its default target has the size of the latest frame record and cannot be made before
// one (std::runtime_error); outputs without a record draw nothing.
std::shared_ptr<quillmere::Visualization> makeVisualizationVideo(
    std::shared_ptr<VisualizationSession> session);

// Where the device has been, beside the dataset's reference tracks (POSE). Default target: RGB,
// 500 x 1000.
class VisualizationPose : public VisualizationImplementationBase {
 public:
  // The dataset's reference tracks and GNSS tracks, replacing those of the same ids; with
  // `useExternalPoses` an EXTERNAL_POSE track switches the alignment off, since the session's own
  // track is fused with it. Any thread.
  virtual void addReferenceTracks(const PoseTracks& references,
                                  const GnssTracks& gnssTracks,
                                  bool useExternalPoses) = 0;
};

std::shared_ptr<VisualizationPose> makeVisualizationPose(
    std::shared_ptr<VisualizationSession> session);

// Where tracks of the newest frame record were born and lost (TRACK_STATISTICS). Ready once an
// output carried track statistics; its default target is an empty float bitmap that draw sizes.
std::shared_ptr<quillmere::Visualization> makeVisualizationTrackStatistics();

// The filter covariance magnitudes (COVARIANCE_MAGNITUDES) or, with `correlation`, the
// correlations (CORRELATION), as a float image; the default target is drawn once to size it.
std::shared_ptr<quillmere::Visualization> makeVisualizationCovariance(
    std::shared_ptr<VisualizationSession> session, bool correlation);

}  // namespace api
