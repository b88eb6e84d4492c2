#pragma once

#include "tracker/feature.hpp"

#include <opencv2/core/types.hpp>

#include <vector>

namespace tracker {

struct Frame;

// Stereo matches of one frame set: `sourcePixels[i]` in frame `source` matched to
// `matchedPixels[i]` in frame `destination`, with the match's stereo and flow statuses. The lists
// are index-aligned; the referenced objects must outlive the record.
struct StereoMatches {
  const Frame& source;
  const Frame& destination;
  const std::vector<cv::Point2f>& sourcePixels;
  const std::vector<cv::Point2f>& matchedPixels;
  std::vector<Feature::Status>& stereoStatuses;
  std::vector<Feature::Status>& flowStatuses;
};

}  // namespace tracker
