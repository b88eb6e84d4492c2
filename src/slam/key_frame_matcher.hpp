#pragma once

#include "slam/map.hpp"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cv {
class Mat;
}

namespace odometry {
struct SlamFeatureParameters;
}

namespace slam {

struct Camera;
struct KeyFrame;
struct MapPoint;

// A feature offered to KeyFrameMatcher::match.
struct MatchFeature {
  // Pixel of the raw image of the key frame's camera.
  float x = 0.0f;
  float y = 0.0f;
  // The map point the feature stands for, when its owner knows one; match does not read it.
  std::int32_t mapPointId = -1;
  // None: the feature has no descriptor and gets no match.
  std::optional<MapPointDescriptor> descriptor;
};

// Finds the map points that a key frame's features show: predicts each map point's viewing ray
// from the key frame's pose and accepts, among the map points whose ray lies close to a
// feature's, the one whose descriptors come nearest to the feature's descriptor. Used by one
// thread at a time (every call reuses member scratch storage).
class KeyFrameMatcher {
 public:
  // True keeps the map point as a candidate.
  using Filter = std::function<bool(const MapPoint& mapPoint)>;

  virtual ~KeyFrameMatcher() = default;

  // Matches `features` with the map points `mapPointIds` (pending ones included) that have
  // descriptors and pass `filter`, as seen from `keyFrame`'s `pose` through `camera` (its `pose`
  // and model). Each match has queryIdx = index into `features`, trainIdx = map-point id,
  // imgIdx = -1 and distance = descriptor distance; the list is sorted by ascending distance,
  // ties in the order found. With `oneToOne` a feature and a map point appear at most once (the
  // nearest pair wins); without it several times. The list belongs to the matcher and stays
  // valid until the next call.
  virtual const std::vector<cv::DMatch>& match(const Map& map,
                                               const KeyFrame& keyFrame,
                                               const Camera& camera,
                                               const std::vector<std::int32_t>& mapPointIds,
                                               const std::vector<MatchFeature>& features,
                                               const Filter& filter,
                                               bool oneToOne) = 0;

  // A copy of `image`; nothing is drawn.
  virtual cv::Mat debugImage(const cv::Mat& image) const = 0;

  // `parameters` must outlive the matcher.
  static std::unique_ptr<KeyFrameMatcher> create(const odometry::SlamFeatureParameters& parameters);
};

}  // namespace slam
