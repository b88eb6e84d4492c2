#pragma once

#include "slam/orb_descriptor.hpp"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct SlamFeatureParameters;
struct TrackerDetectorParameters;
}  // namespace odometry

namespace slam {

// Turns a key frame's grey image into ORB features: FAST corners on every level of a scale
// pyramid, each level with its share of `maxKeypoints`, oriented by intensity centroid and
// described by rotated BRIEF. Made through OrbMatcher::createExtractor. Used by one thread at a
// time (the pyramid and every working list are reused from call to call).
class OrbExtractor {
 public:
  virtual ~OrbExtractor() = default;

  // Replaces `points` with the features of `image` (8-bit, one channel): level by level from full
  // resolution, strongest FAST response first within a level. Corners whose patch does not fit
  // inside their level are dropped. With `mergeMultiLevelPointsThresholdPixels` > 0 a detection
  // closer than that (full-resolution pixels) to an earlier point adds its descriptor to that
  // point instead. An image of another size than the extractor's fills level 0 at its own size;
  // the other levels and the budgets keep the extractor's. Throws std::invalid_argument for an
  // empty image or one of another type.
  virtual void extract(const cv::Mat& image, std::vector<OrbPoint>& points) = 0;

  // The pyramid of the last extract as one image (OrbPyramid::mosaicImage).
  virtual cv::Mat pyramidDebugImage() const = 0;
};

// An extractor for `width` x `height` images. Each level's FAST detector takes `tracker`'s
// settings (`fastThreshold` among them) with the level's budget as `maxTracks` and
// `orbRelativeMaskRadius` as `relativeMaskRadius`; `tracker` is copied. `slam` must outlive the
// extractor. Throws std::invalid_argument naming the key when `orbScaleLevels` is 0 or
// `orbScaleFactor` is not positive, or when a pyramid level would be empty.
std::unique_ptr<OrbExtractor> createOrbExtractor(int width,
                                                 int height,
                                                 const odometry::TrackerDetectorParameters& tracker,
                                                 const odometry::SlamFeatureParameters& slam);

// How an extractor shares `maxKeypoints` among pyramid levels of these sizes (level 0 first): each
// level above 0 its share of all the levels' pixels, rounded down, and level 0 the rest, so that
// the budgets add up to `maxKeypoints`.
std::vector<std::int32_t> orbLevelBudgets(const std::vector<cv::Size>& levelSizes,
                                          std::uint32_t maxKeypoints);

// The smallest distance in pixels between two corners of a level with `rows` rows: the rounded
// fraction `relativeMaskRadius` of the rows, at least 2.
int orbCornerDistance(int rows, double relativeMaskRadius);

}  // namespace slam
