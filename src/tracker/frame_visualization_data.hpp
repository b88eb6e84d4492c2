#pragma once

#include "tracker/feature.hpp"
#include "tracker/feature_grid.hpp"
#include "tracker/tracker_input.hpp"
#include "tracker/visual_update_track.hpp"

#include <absl/container/btree_set.h>
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tracker {
class Image;
}

namespace api {

// A box the video view tints: channel `kind` modulo 3 is brightened inside it. Camera pixels.
struct HighlightBox {
  std::uint64_t kind = 0;
  std::uint64_t camera = 0;
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;
};

struct HighlightBoxes {
  std::vector<HighlightBox> boxes;
};

// Image positions of one track, oldest first; the drawing marks the first point.
struct TrackTrail {
  std::vector<cv::Point2d> points;
  bool flag = false;
};

// A line segment in camera pixels; camera 1 is drawn in the second camera's region.
struct OverlayLine {
  int camera = 0;
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;
};

// The per-frame diagnostics the video and track-statistics views draw. A frame input builds one
// (the session's visualization helper) when a video view exists and attaches it to the frame set;
// the tracker, the visual update and the back end add to it while they process the frame, and the
// frame's output shares it afterwards, when nobody writes it any more. Kept here because the
// tracker and the odometry fill it. Members other than `image` and `cameraRegions` start empty.
struct FrameVisualizationData {
  // The composed picture of the frame's cameras, 8-bit with 3 or 4 channels.
  cv::Mat image;
  // Per camera index, its region in `image`; a region of zero size is not shown on its own.
  std::vector<cv::Rect> cameraRegions;
  std::shared_ptr<HighlightBoxes> highlightBoxes;
  // Source of the image's own diagnostic pictures.
  std::shared_ptr<tracker::Image> processedImage;
  // The frame stage's camera pairs between the frames it tracked; no drawing reads them.
  std::shared_ptr<const std::vector<tracker::FramePairIndex>> cameraPairs;
  // One record per track the visual update examined, in examination order.
  std::vector<VisualUpdateTrack> visualUpdateTracks;
  std::map<int, TrackTrail> trackTrails;
  // The tracker's output features of this frame.
  std::vector<tracker::Feature> trackedFeatures;
  // The track list before and after this frame set's tracking and outlier rejection
  // (`saveOpticalFlow` not NONE), index-aligned.
  std::vector<tracker::Feature> flowStarts;
  std::vector<tracker::Feature> flowEnds;
  // Per frame to track, the optical-flow predictions by track id (`saveOpticalFlow` PREDICT or
  // PREDICT_STEREO).
  std::vector<std::map<int, cv::Point2f>> flowPredictions;
  // Stereo matches with their epipolar curves, index-aligned: the feature's pixel in the first
  // camera, its counterpart in the second, and the curve searched in the second (empty when it
  // could not be computed).
  std::vector<cv::Point2f> stereoPointsFirst;
  std::vector<cv::Point2f> stereoPointsSecond;
  std::vector<std::vector<cv::Point2f>> epipolarCurves;
  // The feature grid's latest snapshot; null when track statistics are off.
  std::unique_ptr<tracker::TrackStatistics> trackStatistics;
  // Per camera, an 8-bit mask of its region's size that the drawing tints.
  std::vector<cv::Mat> cameraMasks;
  std::vector<OverlayLine> overlayLines;
  // Per camera, points in camera pixels (the map points seen in the frame); (-1, -1) for one that
  // does not project into the camera, which is not drawn.
  std::vector<std::vector<cv::Point2f>> overlayPoints;
  // Parallel to `trackedFeatures`: the index of the feature's point in its camera's entry of
  // `overlayPoints`, -1 for none.
  std::vector<int> trackPointLinks;
  // Per camera index, the mask a feature detector with `saveFeatureDetectorMask` last detected
  // in (non-zero: allowed); the entry of each such camera must exist.
  std::vector<cv::Mat> detectionMasks;
  // The tracks recorded at the current pose of the filter's state index.
  absl::btree_set<int> currentTrackIds;
};

}  // namespace api
