#pragma once

#include "tracker/feature_grid.hpp"

#include <opencv2/core/mat.hpp>

#include <memory>
#include <vector>

namespace api {

// The per-frame diagnostics that the views draw, owned by the frame set it describes.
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
};

}  // namespace api
