#pragma once

#include "tracker/feature.hpp"

#include <opencv2/core/types.hpp>

#include <vector>

namespace tracker {

class DepthFrameImage;

// Moves `points` (pixels of `source`) into the other camera of `source`'s depth-frame source: each
// point's 3-D point from the source's depth frame, moved by the source's first-to-second camera
// transform, projected with the depth frame's depth camera. Replaces `projected` and `status` with
// one entry per point, in order: TRACKED and the projected pixel, or FLOW and the input pixel
// where the depth, the depth camera or the projection fails (every point when the depth frame
// has no depth picture).
void trackByDepthReprojection(const DepthFrameImage& source,
                              const std::vector<cv::Point2f>& points,
                              std::vector<cv::Point2f>& projected,
                              std::vector<Feature::Status>& status);

}  // namespace tracker
