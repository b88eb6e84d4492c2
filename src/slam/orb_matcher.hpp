#pragma once

#include "slam/orb_descriptor.hpp"

#include <opencv2/core/types.hpp>

#include <cstddef>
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

class Map;
class OrbExtractor;

// Compares ORB descriptors by Hamming distance: between the features of two key frames, and
// between the map points of a key frame and candidate map points through their stored
// descriptors. Also hands out the matching limits of the key-frame matcher and makes ORB
// extractors. Exhaustive by design: no threshold, ratio test or cross-check beyond what each
// operation states. Used by one thread at a time (the matching calls reuse member scratch lists);
// the distance and limit queries keep no state.
class OrbMatcher {
 public:
  virtual ~OrbMatcher() = default;

  // An extractor for `width` x `height` images with this matcher's SLAM parameters (see
  // createOrbExtractor for `tracker` and the errors).
  virtual std::unique_ptr<OrbExtractor> createExtractor(
      int width, int height, const odometry::TrackerDetectorParameters& tracker) const = 0;

  // Replaces `matches` with one match per query descriptor (query points in order, each point's
  // descriptors in order): the train descriptor at the smallest distance, the earliest of equal
  // ones. queryIdx and trainIdx are the positions of the owning points in `query` and `train`,
  // imgIdx is -1 and distance the Hamming distance in bits. Empty when either side has no
  // descriptor.
  virtual void matchBruteForce(const std::vector<OrbPoint>& train,
                               const std::vector<OrbPoint>& query,
                               std::vector<cv::DMatch>& matches) = 0;

  // Replaces `matches` with, for each map point observed by key frame `keyFrameId` that has
  // descriptors (in the key frame's observation order), the candidate whose nearest descriptor
  // is nearest to any of the point's descriptors (the earliest of equal ones), when that distance
  // is at most maxDescriptorDistance(map). queryIdx is the observed point's id, trainIdx the
  // candidate's, imgIdx -1. Several points may match one candidate, and a point listed among the
  // candidates matches itself. Nothing when `candidateMapPointIds` is empty. Every candidate must
  // have a descriptor list and the map must hold the key frame (std::out_of_range otherwise).
  virtual void matchWithMap(const Map& map,
                            std::int32_t keyFrameId,
                            const std::vector<std::int32_t>& candidateMapPointIds,
                            std::vector<cv::DMatch>& matches) = 0;

  // Debug renderings: `image` itself (sharing its pixels), nothing drawn.
  virtual cv::Mat featuresDebugImage(const cv::Mat& image,
                                     const std::vector<OrbPoint>& features) const = 0;
  virtual cv::Mat matchesDebugImage(const cv::Mat& image,
                                    const std::vector<cv::DMatch>& matches) const = 0;

  // Differing bits of the first `words` 64-bit words of `a` and `b`; 0 for no words.
  virtual float descriptorDistance(const std::uint64_t* a,
                                   const std::uint64_t* b,
                                   std::size_t words) const = 0;

  // Half the bits of the map's descriptors: 128 for 32-byte, 256 for 64-byte descriptors, 0 while
  // the map has none.
  virtual float maxDescriptorDistance(const Map& map) const = 0;

  // Largest angle between a stored and a current viewing direction of a map point, degrees: 60.
  virtual float maxViewAngleDegrees() const = 0;

  // Largest ratio of two scales at which a map point is still matched: twice `orbScaleFactor`.
  virtual float maxScaleRatio() const = 0;

  // `parameters` must outlive the matcher and the extractors it makes.
  static std::unique_ptr<OrbMatcher> create(const odometry::SlamFeatureParameters& parameters);
};

}  // namespace slam
