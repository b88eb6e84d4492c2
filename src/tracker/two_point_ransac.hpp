#pragma once

#include "tracker/feature.hpp"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace odometry {
struct TrackerRansacParameters;
}

namespace tracker {

class Camera;

// Tests the tracks of one frame pair against a pure rotation between the two views: a rotation is
// fitted to random pairs of tracks, the one that explains the most tracks wins and is refitted to
// the tracks it explains. A track is explained when its rotated first ray lies within
// `ransac2InlierThresholdDegrees` of its second ray. One thread at a time (work lists are reused).
class TwoPointRansac {
 public:
  virtual ~TwoPointRansac() = default;

  // `points1` and `points2` are pixels of the same n tracks in the first and the second view, seen
  // by `camera1` and `camera2`. Writes TRACKED (inlier) or RANSAC (outlier) to the first n entries
  // of `status` (std::out_of_range when it is shorter) and the number of inliers to `inlierCount`.
  // Samples are two consecutive raw outputs of `rng`, each taken modulo n, so a seeded engine
  // repeats the result. A pixel the camera cannot unproject makes its track an outlier. With fewer
  // than two tracks nothing can be fitted: every track is an outlier and `rng` is not used.
  virtual void estimate(const std::vector<cv::Point2f>& points1,
                        const std::vector<cv::Point2f>& points2,
                        const Camera& camera1,
                        const Camera& camera2,
                        std::vector<Feature::Status>& status,
                        std::size_t& inlierCount,
                        std::mt19937& rng) = 0;

  // Reads `ransac2InlierThresholdDegrees` and `ransac2MaxIterations` now; later changes of the
  // record do not apply.
  static std::unique_ptr<TwoPointRansac> create(
      const odometry::TrackerRansacParameters& parameters);
};

}  // namespace tracker
