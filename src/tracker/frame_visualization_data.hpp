#pragma once

#include "tracker/feature.hpp"
#include "tracker/feature_grid.hpp"
#include "tracker/visual_update_track_record.hpp"

#include <absl/container/btree_set.h>
#include <opencv2/core/mat.hpp>

#include <map>
#include <memory>
#include <vector>

namespace api {

// The per-frame diagnostics that the views draw, owned by the frame set it describes. Named in the
// session API, whose views read it; kept here because the tracker and the odometry fill it.
struct FrameVisualizationData {
  // Per camera index, the mask a feature detector with `saveFeatureDetectorMask` last detected
  // in (non-zero: allowed); the entry of each such camera must exist.
  std::vector<cv::Mat> detectionMasks;
  // The feature grid's latest snapshot; null when track statistics are off.
  std::unique_ptr<tracker::TrackStatistics> trackStatistics;
  // Stereo matches with their epipolar curves, index-aligned: the feature's pixel in the first
  // camera, its counterpart in the second, and the curve in the second (empty when it could not
  // be computed).
  std::vector<cv::Point2f> epipolarPoints;
  std::vector<cv::Point2f> epipolarCounterparts;
  std::vector<std::vector<cv::Point2f>> epipolarCurves;
  // Per frame to track, the optical-flow predictions by track id (`saveOpticalFlow` PREDICT or
  // PREDICT_STEREO); emptied at the start of each frame set.
  std::vector<std::map<int, cv::Point2f>> predictedPoints;
  // The track list before and after this frame set's tracking and outlier rejection
  // (`saveOpticalFlow` not NONE), index-aligned.
  std::vector<tracker::Feature> previousFeatures;
  std::vector<tracker::Feature> currentFeatures;
  // The tracks recorded at the current pose of the filter's state index.
  absl::btree_set<int> currentTrackIds;
  // One record per track the visual update examined, in examination order.
  std::vector<odometry::VisualUpdateTrackRecord> visualUpdateTracks;
};

}  // namespace api
