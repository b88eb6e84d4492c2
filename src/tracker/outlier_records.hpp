#pragma once

#include "tracker/feature.hpp"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tracker {

// What one estimator of the outlier rejection decided about one candidate set.
struct RansacResult {
  enum class Kind : std::uint8_t {
    NONE = 0,
    TWO_POINT = 1,          // rotation-only, single camera
    THREE_POINT = 2,        // absolute pose of stereo tracks
    FIVE_POINT = 3,         // relative pose, single camera
    STEREO_UPRIGHT_2P = 4,  // stereo tracks with a known tilt
  };

  Kind kind = Kind::NONE;
  std::size_t inlierCount = 0;
  // One per candidate, TRACKED for an inlier and RANSAC for an outlier; written only by the
  // two-point and five-point estimators.
  std::vector<Feature::Status> statuses;
};

// Pixels of the candidates of one camera at the previous and at the current moment, index-aligned.
struct CandidatePixels {
  std::vector<cv::Point2f> previous;
  std::vector<cv::Point2f> current;
};

}  // namespace tracker
