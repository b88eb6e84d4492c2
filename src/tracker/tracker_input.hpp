#pragma once

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tracker {

struct Frame;
struct FrameSet;

// Two frames to match features between, by position in the frame set's frames to track: the
// camera of `first` also sees the rectangle x0..x1, y0..y1 of `second`'s image (pixels).
struct FramePairIndex {
  std::size_t first;
  std::size_t second;
  float x0;
  float y0;
  float x1;
  float y1;
};

// Predicts where `sourcePoints` (with their track ids, index-aligned) of frame `source` appear in
// frame `destination`. The ages count frame sets back from the one being processed: (1, 0) for a
// run forward in time within one camera, (0, 0) between two cameras of the same frame set.
// Replaces `destinationPoints` with exactly one point per source point, in order.
using PredictionFunction = std::function<void(const std::vector<cv::Point2f>& sourcePoints,
                                              const std::vector<std::int32_t>& trackIds,
                                              const Frame& source,
                                              const Frame& destination,
                                              int sourceAge,
                                              int destinationAge,
                                              std::vector<cv::Point2f>& destinationPoints)>;

// What the odometry hands the visual tracker for one frame set. The pointed-to objects belong to
// the caller and outlive the call.
struct TrackerInput {
  std::shared_ptr<FrameSet> frameSet;
  // Stereo pairs and overlaps; may be empty.
  const std::vector<FramePairIndex>* framePairs = nullptr;
  // Called when `predictOpticalFlow` is set, and must then be callable.
  const PredictionFunction* predict = nullptr;
  // Only with `useStereoUpright2p`: for the previous and the current moment, the rotation (upper
  // left block; the rest is not read) from the stereo pair's first camera into a common frame
  // whose third axis is the one the upright stereo RANSAC rotates about. Null otherwise.
  const std::array<Eigen::Matrix4d, 2>* posePrior = nullptr;
};

}  // namespace tracker
