#pragma once

#include "tracker/frame_visualization_data.hpp"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tracker {

// Stores `points[i]` under `trackIds[i]` in the payload's prediction map of camera `camera`,
// replacing an earlier entry of the same id. The map list grows to reach the camera: camera
// indices can exceed the number of frames to track, for which the trackers size it.
inline void recordPredictedPoints(api::FrameVisualizationData& payload,
                                  std::size_t camera,
                                  const std::vector<std::int32_t>& trackIds,
                                  const std::vector<cv::Point2f>& points) {
  if (payload.flowPredictions.size() <= camera) payload.flowPredictions.resize(camera + 1);
  std::map<int, cv::Point2f>& map = payload.flowPredictions[camera];
  for (std::size_t i = 0; i < trackIds.size(); ++i) {
    map[trackIds[i]] = points.at(i);
  }
}

}  // namespace tracker
